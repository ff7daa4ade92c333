#include "keldrin/core/taxonomy/tags.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/record.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;
using Ids = std::vector<std::string>;

constexpr char kInitial[] = "b0000000-0000-0000-0000-000000000001";
constexpr char kLast[] = "b0000000-0000-0000-0000-000000000002";
constexpr char kIntraOral[] = "a0000000-0000-0000-0000-000000000001";
constexpr char kPanoramic[] = "a0000000-0000-0000-0000-000000000003";

using keldrin::testing::error_of;

class FlatTags : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection c = vault_.pool()->acquire();
    insert_patient(c, "p1");
    insert_patient(c, "p2");
    c.execute(
        "INSERT INTO tags (id, name, tag_type, role) VALUES ('assoc', 'option', 'patient', "
        "'associated')");
    c.execute("INSERT INTO tags (id, name, tag_type) VALUES ('pt1', 'Class II', 'patient')");
    c.execute("INSERT INTO tags (id, name, tag_type) VALUES ('pt2', 'Bruxism', 'patient')");
  }
  Pool& pool() { return *vault_.pool(); }
  Connection connection() { return vault_.pool()->acquire(); }

  // Smart tags of every document of the patients: document id -> {"I", "L"}.
  std::map<std::string, std::set<std::string>> smart_tags() {
    Connection c = connection();
    std::map<std::string, std::set<std::string>> out;
    Statement s = c.prepare(
        "SELECT d.id, dt.tag_id FROM documents AS d "
        "LEFT JOIN document_tags AS dt ON dt.document_id = d.id");
    while (s.step()) {
      auto& tags = out[s.column<std::string>(0)];
      const auto tag = s.column<std::optional<std::string>>(1);
      if (tag == kInitial) tags.insert("I");
      if (tag == kLast) tags.insert("L");
    }
    return out;
  }
  void documents(const Ids& ids, const char* patient, const char* created_at) {
    Connection c = connection();
    for (const std::string& id : ids) insert_document(c, id, patient, created_at);
  }

  testing::TempVault vault_;
};

TEST_F(FlatTags, ListByTypeOrdersByNameBytes) {
  const auto patient = tag_repository::list_by_type(pool(), "patient");
  Ids names;
  for (const auto& tag : patient) names.push_back(tag.name);
  EXPECT_EQ(names, (Ids{"Bruxism", "Class II", "option"}));
  EXPECT_EQ(tag_repository::list_by_type(pool(), "smart").size(), 2u);
  EXPECT_TRUE(tag_repository::list_by_type(pool(), "nothing").empty());
  const std::string json = json::to_json_text(tag_repository::list_by_type(pool(), "smart")[0]);
  EXPECT_EQ(
      json.rfind(R"({"id":"b0000000-0000-0000-0000-000000000001","name":"initial documentation",)"
                 R"("tagType":"smart","createdAt":")",
                 0),
      0u)
      << json;
}

TEST_F(FlatTags, AssignPatientTagsReplacesTheSetUnderTheVersion) {
  struct Case {
    const char* name;
    const char* patient;
    Ids tags;
    std::int64_t expected;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"associated, even for a missing patient",
       "nobody",
       {"pt1", "assoc"},
       0,
       ErrorKind::ValidationError,
       "Associated (option) tags cannot be assigned as standalone patient tags"},
      {"stale version",
       "p1",
       {"pt1"},
       5,
       ErrorKind::Conflict,
       "Patient tags was modified by another session. Please reload and try again."},
      {"missing patient", "nobody", {"pt1"}, 0, ErrorKind::NotFound, "Patient tags not found"},
      {"unknown tag", "p1", {"pt1", "no-such-tag"}, 0, ErrorKind::DatabaseError, "FOREIGN KEY"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const AppError error = error_of(
        [&] { tag_repository::assign_patient_tags(pool(), k.patient, k.tags, k.expected); });
    EXPECT_EQ(error.kind(), k.kind);
    if (k.kind == ErrorKind::DatabaseError) {
      EXPECT_NE(error.message().find(k.text), std::string::npos) << error.message();
    } else {
      EXPECT_EQ(error.message(), k.text);
    }
    const auto read = tag_repository::list_patient_tags(pool(), "p1");
    EXPECT_TRUE(read.items.empty());
    EXPECT_EQ(read.version, 0);
  }

  tag_repository::assign_patient_tags(pool(), "p1", Ids{"pt1", "pt2", "pt1"}, 0);
  auto read = tag_repository::list_patient_tags(pool(), "p1");
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[0].name, "Bruxism");
  EXPECT_EQ(read.version, 1);
  // The version that write consumed is refused; the taxonomy shares the same stamp.
  EXPECT_EQ(error_of([&] { tag_repository::assign_patient_tags(pool(), "p1", Ids{}, 0); }).kind(),
            ErrorKind::Conflict);
  taxonomy_tagging_repository::set_patient_nodes(pool(), "p1",
                                                 std::vector<records::NodeSelection>{}, 1);
  EXPECT_EQ(error_of([&] { tag_repository::assign_patient_tags(pool(), "p1", Ids{}, 1); }).kind(),
            ErrorKind::Conflict);
  tag_repository::assign_patient_tags(pool(), "p1", Ids{}, 2);
  read = tag_repository::list_patient_tags(pool(), "p1");
  EXPECT_TRUE(read.items.empty());
  EXPECT_EQ(read.version, 3);
  EXPECT_EQ(tag_repository::list_patient_tags(pool(), "nobody").version, 0);
}

TEST_F(FlatTags, AssignDocumentTagsNeverTouchesSmartTags) {
  documents({"d1"}, "p1", "2024-01-01T00:00:00.000Z");
  tag_repository::refresh_smart_tags(pool(), "p1", Ids{"d1"});
  ASSERT_EQ(smart_tags().at("d1"), (std::set<std::string>{"I", "L"}));

  tag_repository::assign_document_tags(pool(), "d1", Ids{kIntraOral, kLast, kPanoramic, kIntraOral},
                                       0);
  auto read = tag_repository::list_document_tags(pool(), "d1");
  EXPECT_EQ(read.version, 1);
  Ids names;
  for (const auto& tag : read.items) names.push_back(tag.name);
  EXPECT_EQ(names, (Ids{"initial documentation", "intra-oral", "last appointment", "panoramic"}));

  tag_repository::assign_document_tags(pool(), "d1", Ids{}, 1);
  EXPECT_EQ(tag_repository::list_document_tags(pool(), "d1").items.size(), 2u);
  EXPECT_EQ(smart_tags().at("d1"), (std::set<std::string>{"I", "L"}));
  const AppError missing =
      error_of([&] { tag_repository::assign_document_tags(pool(), "d9", Ids{}, 0); });
  EXPECT_EQ(missing.message(), "Document tags not found");
}

TEST_F(FlatTags, SmartTagsFollowFirstAndLaterImports) {
  using Tags = std::map<std::string, std::set<std::string>>;
  using S = std::set<std::string>;
  // First import: both smart tags on every document of the batch.
  documents({"a1", "a2"}, "p1", "2024-01-01T00:00:00.000Z");
  tag_repository::refresh_smart_tags(pool(), "p1", Ids{"a1", "a2"});
  EXPECT_EQ(smart_tags(), (Tags{{"a1", S{"I", "L"}}, {"a2", S{"I", "L"}}}));

  // A later import takes "last appointment"; "initial documentation" stays.
  documents({"b1"}, "p1", "2024-02-01T00:00:00.000Z");
  tag_repository::refresh_smart_tags(pool(), "p1", Ids{"b1"});
  EXPECT_EQ(smart_tags(), (Tags{{"a1", S{"I"}}, {"a2", S{"I"}}, {"b1", S{"L"}}}));

  // Validated refresh refuses bad batches and changes nothing.
  documents({"c1"}, "p1", "2024-03-01T00:00:00.000Z");
  documents({"x1"}, "p2", "2024-03-01T00:00:00.000Z");
  EXPECT_EQ(error_of([&] {
              tag_repository::refresh_smart_tags_validated(pool(), "p1", Ids{"c1", "x1", "b1"});
            }).message(),
            "one or more documents do not belong to this patient, so no tags were changed");
  EXPECT_EQ(error_of([&] {
              tag_repository::refresh_smart_tags_validated(pool(), "p1", Ids{"c1", "c1"});
            }).message(),
            "the streamed import batch contains duplicate document ids, so no tags were changed");
  EXPECT_EQ(smart_tags().at("b1"), S{"L"});
  EXPECT_EQ(smart_tags().at("c1"), S{});
  tag_repository::refresh_smart_tags_validated(pool(), "p1", Ids{"c1"});
  EXPECT_EQ(smart_tags().at("c1"), S{"L"});
  EXPECT_EQ(smart_tags().at("b1"), S{});

  // The job path: an older document finishing late takes nothing; a repeat changes nothing.
  tag_repository::refresh_smart_tags_if_latest(pool(), "p1", "b1");
  EXPECT_EQ(smart_tags().at("b1"), S{});
  EXPECT_EQ(smart_tags().at("c1"), S{"L"});
  documents({"d1"}, "p1", "2024-04-01T00:00:00.000Z");
  tag_repository::refresh_smart_tags_if_latest(pool(), "p1", "d1");
  tag_repository::refresh_smart_tags_if_latest(pool(), "p1", "d1");
  EXPECT_EQ(smart_tags().at("d1"), S{"L"});
  EXPECT_EQ(smart_tags().at("c1"), S{});

  // An empty batch touches nothing.
  tag_repository::refresh_smart_tags(pool(), "p1", Ids{});
  EXPECT_EQ(smart_tags().at("d1"), S{"L"});
}

TEST_F(FlatTags, ImportAfterEveryEarlierDocumentWasDeletedCountsAsFirst) {
  documents({"old"}, "p2", "2024-01-01T00:00:00.000Z");
  tag_repository::refresh_smart_tags(pool(), "p2", Ids{"old"});
  connection().execute("DELETE FROM documents WHERE id = 'old'");
  documents({"new"}, "p2", "2024-05-01T00:00:00.000Z");
  tag_repository::refresh_smart_tags(pool(), "p2", Ids{"new"});
  EXPECT_EQ(smart_tags().at("new"), (std::set<std::string>{"I", "L"}));
}

// More ids than one statement may bind (SQLite allows 32766 variables).
constexpr int kBeyondVariableLimit = 40000;

// "bulk-00000", "bulk-00001", … as the bulk insert below names its documents.
Ids bulk_ids(int count) {
  Ids ids;
  ids.reserve(count);
  char id[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(id, sizeof id, "bulk-%05d", i);
    ids.emplace_back(id);
  }
  return ids;
}

TEST_F(FlatTags, ListsBeyondTheVariableLimitAreHandledWhole) {
  const Ids bulk = bulk_ids(kBeyondVariableLimit);
  connection().execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, document_date, import_date, created_at, updated_at) "
      "SELECT printf('bulk-%05d', i), 'p1', 'a.jpg', printf('bulk-%05d', i), 'jpg', 'image/jpeg', "
      "1, "
      "'2024-01-01', '2024-01-01', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM n",
      kBeyondVariableLimit);
  documents({"foreign"}, "p2", "2024-01-01T00:00:00.000Z");

  Ids repeated = bulk;  // ids listed twice, across chunks, count once
  repeated.insert(repeated.end(), bulk.begin(), bulk.begin() + 1000);
  Ids with_foreign = bulk;
  with_foreign.push_back("foreign");

  struct Step {
    const char* name;
    std::function<void()> run;
    std::string error;     // empty: succeeds
    std::int64_t initial;  // documents carrying each smart tag afterwards
    std::int64_t last;
  };
  const std::vector<Step> steps = {
      {"first import: the list is all the patient has",
       [&] { tag_repository::refresh_smart_tags(pool(), "p1", repeated); }, "",
       kBeyondVariableLimit, kBeyondVariableLimit},
      {"one document of another patient, listed last, refuses the batch",
       [&] {
         connection().execute("DELETE FROM document_tags");
         documents({"earlier"}, "p1", "2023-01-01T00:00:00.000Z");
         tag_repository::refresh_smart_tags_validated(pool(), "p1", with_foreign);
       },
       "one or more documents do not belong to this patient, so no tags were changed", 0, 0},
      {"a patient with one document outside the list: no first import",
       [&] { tag_repository::refresh_smart_tags_validated(pool(), "p1", bulk); }, "", 0,
       kBeyondVariableLimit},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.error.empty()) {
      step.run();
    } else {
      const AppError error = error_of(step.run);
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(), step.error);
    }
    Connection c = connection();
    EXPECT_EQ(
        c.query_one<std::int64_t>("SELECT COUNT(*) FROM document_tags WHERE tag_id = ?", kInitial),
        step.initial);
    EXPECT_EQ(
        c.query_one<std::int64_t>("SELECT COUNT(*) FROM document_tags WHERE tag_id = ?", kLast),
        step.last);
    EXPECT_EQ(c.query_one<std::int64_t>(
                  "SELECT COUNT(*) FROM document_tags WHERE document_id NOT LIKE 'bulk-%'"),
              0);
  }

  // The associated-tag check sees an associated tag however far down a long list it is.
  Ids tags;
  for (int i = 0; i < kBeyondVariableLimit; ++i) tags.push_back(i % 2 == 0 ? "pt1" : "pt2");
  Ids with_associated = tags;
  with_associated.back() = "assoc";
  const AppError refused =
      error_of([&] { tag_repository::assign_patient_tags(pool(), "p1", with_associated, 0); });
  EXPECT_EQ(refused.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(refused.message(),
            "Associated (option) tags cannot be assigned as standalone patient tags");
  tag_repository::assign_patient_tags(pool(), "p1", tags, 0);
  const auto read = tag_repository::list_patient_tags(pool(), "p1");
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[0].id, "pt2");
  EXPECT_EQ(read.items[1].id, "pt1");
  EXPECT_EQ(read.version, 1);
}

}  // namespace
}  // namespace keldrin::db
