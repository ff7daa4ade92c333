#include "keldrin/core/documents/model_groups.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <limits>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/model_group_metadata.hpp"
#include "keldrin/core/util/record.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;
using records::ModelGroupMember;
using records::ModelGroupPart;
using records::SaveModelGroupParams;

constexpr char kSha[] = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
constexpr char kAlgorithm[] = "position-connectivity-v1";

using keldrin::testing::error_of;

void insert_model_document(Connection& c, std::string_view id, std::string_view patient_id,
                           std::string_view file_type) {
  c.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, document_date, import_date, created_at, updated_at) "
      "VALUES (?1, ?2, 'model', ?1, ?3, 'model/stl', 1, '2024-01-01', '2024-01-01', '2024-01-01', "
      "'2024-01-01')",
      id, patient_id, file_type);
}

ModelGroupMember unsplit(std::string document_id, std::string name = "Upper jaw") {
  return {std::move(document_id), std::move(name), std::nullopt, std::nullopt, {}};
}

ModelGroupMember split(std::string document_id) {
  return {std::move(document_id),
          "Lower jaw",
          kSha,
          kAlgorithm,
          {{"p1", "Incisors", {1, 2}}, {"p2", "Molars", {3}}}};
}

class ModelGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection c = connection();
    insert_patient(c, "p1");
    insert_patient(c, "p2");
    insert_model_document(c, "stl-caps", "p1", "STL");
    insert_model_document(c, "ply", "p1", "ply");
    insert_model_document(c, "png", "p1", "png");
    insert_model_document(c, "stl-other", "p2", "stl");
  }
  Pool& pool() { return *vault_.pool(); }
  Connection connection() { return vault_.pool()->acquire(); }

  records::ModelGroup create(std::string name, std::vector<ModelGroupMember> members,
                             std::string patient = "p1") {
    return model_group_repository::save(pool(), {std::move(patient), std::nullopt, std::move(name),
                                                 std::move(members), std::nullopt});
  }
  std::int64_t group_count() {
    return connection().query_one<std::int64_t>("SELECT COUNT(*) FROM model_groups");
  }

  // Groups written straight into the table, in one transaction.
  void insert_groups(int count, std::string_view patient_id) {
    Connection c = connection();
    Transaction t(c, TransactionBehavior::Immediate);
    Statement insert = c.prepare(
        "INSERT INTO model_groups (id, patient_id, name, members_json, created_at, updated_at) "
        "VALUES (?, ?, 'g', "
        "'[{\"documentId\":\"ply\",\"name\":\"n\",\"sourceSha256\":null,\"parts\":[]}]', "
        "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')");
    for (int i = 0; i < count; ++i) {
      insert.reset();
      insert.bind_all("bulk-" + std::string(patient_id) + "-" + std::to_string(i), patient_id);
      insert.execute();
    }
    t.commit();
  }

  testing::TempVault vault_;
};

TEST_F(ModelGroups, The1024thGroupSavesAndThe1025thFails) {
  insert_groups(1023, "p1");
  const auto last = create("Last", {unsplit("ply")});
  EXPECT_EQ(group_count(), 1024);
  const AppError over = error_of([&] { create("One too many", {unsplit("ply")}); });
  EXPECT_EQ(over.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(over.message(), kModelGroupLimitText);
  EXPECT_EQ(group_count(), 1024);
  // Replacing one of the 1024 leaves their number alone.
  const auto replaced = model_group_repository::save(
      pool(), {"p1", last.id, "Renamed", {unsplit("ply")}, last.updated_at});
  EXPECT_EQ(replaced.name, "Renamed");
  // Another patient has a quota of its own.
  create("Other patient", {unsplit("stl-other")}, "p2");
  EXPECT_EQ(model_group_repository::list(pool(), "p1").size(), 1024u);
}

TEST_F(ModelGroups, APatientOverTheLimitsCannotBeListed) {
  insert_groups(1025, "p1");
  const AppError rows = error_of([&] { model_group_repository::list(pool(), "p1"); });
  EXPECT_EQ(rows.message(), kModelGroupLimitText);

  connection().execute("DELETE FROM model_groups");
  connection().execute(
      "INSERT INTO model_groups (id, patient_id, name, members_json, created_at, updated_at) "
      "VALUES ('big', 'p1', 'x', ?, 'a', 'a')",
      std::string(8'388'608, 'j'));
  const AppError bytes = error_of([&] { model_group_repository::list(pool(), "p1"); });
  EXPECT_EQ(bytes.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(bytes.message(), kModelGroupLimitText);
  EXPECT_TRUE(model_group_repository::list(pool(), "p2").empty());
}

TEST_F(ModelGroups, TheByteLimitCountsBytes) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "€";  // three bytes each
  const auto group = create(name, {unsplit("ply")});
  Connection c = connection();
  const std::int64_t members_bytes =
      static_cast<std::int64_t>(transfer::encode_model_group_members(group.members).size());
  EXPECT_EQ(model_group_repository::check_quota(c, "p1").bytes, 900 + members_bytes);
  EXPECT_EQ(model_group_repository::check_quota(c, "p1").count, 1);
  EXPECT_EQ(model_group_repository::check_quota(c, "p1", group.id).count, 0);
  EXPECT_EQ(model_group_repository::check_quota(c, "p1", group.id).bytes, 0);

  struct Case {
    std::int64_t count;
    std::int64_t bytes;
    std::uint64_t group_bytes;
    bool fits;
  };
  const std::int64_t limit = 8'388'608;
  const std::vector<Case> cases = {
      {1023, 0, 10, true},
      {1024, 0, 1, false},
      {0, limit - 10, 10, true},
      {0, limit - 10, 11, false},
      {0, limit, std::numeric_limits<std::uint64_t>::max(),
       false},  // saturates instead of wrapping
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.count) + " " + std::to_string(k.bytes) + " " +
                 std::to_string(k.group_bytes));
    if (k.fits) {
      EXPECT_NO_THROW(model_group_repository::ensure_capacity({k.count, k.bytes}, k.group_bytes));
    } else {
      EXPECT_EQ(error_of([&] {
                  model_group_repository::ensure_capacity({k.count, k.bytes}, k.group_bytes);
                }).message(),
                kModelGroupLimitText);
    }
  }
}

TEST_F(ModelGroups, SourcesMustBeStlOrPlyDocumentsOfThisPatient) {
  struct Case {
    std::string document;
    std::optional<ErrorKind> error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stl-caps", std::nullopt, ""},  // file type in capitals
      {"ply", std::nullopt, ""},
      {"png", ErrorKind::ValidationError, std::string(kModelSourceKindText)},
      {"stl-other", ErrorKind::ValidationError, std::string(kModelSourceKindText)},
      {"no-such-document", ErrorKind::NotFound, std::string(kModelSourceMissingText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::int64_t before = group_count();
    if (c.error) {
      const AppError error = error_of([&] {
        create("G", {unsplit("ply", "First"), unsplit(c.document, "Second")});
      });
      EXPECT_EQ(error.kind(), *c.error);
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(group_count(), before);
    } else {
      create("G", {unsplit(c.document)});
      EXPECT_EQ(group_count(), before + 1);
    }
  }
}

TEST_F(ModelGroups, ADeletedSourceMayStayOnlyExactlyAsStored) {
  const auto group = create("Scan", {unsplit("stl-caps"), split("ply")});
  connection().execute("DELETE FROM documents WHERE id = 'ply'");

  // Saved again under a new name with the vanished member unchanged.
  const auto renamed = model_group_repository::save(
      pool(), {"p1", group.id, "New name", group.members, group.updated_at});
  EXPECT_EQ(renamed.members, group.members);
  EXPECT_EQ(model_group_repository::list(pool(), "p1").front().name, "New name");

  struct Case {
    std::string name;
    ModelGroupMember changed;
  };
  ModelGroupMember other_name = split("ply");
  other_name.name = "Renamed member";
  ModelGroupMember other_parts = split("ply");
  other_parts.parts.pop_back();
  ModelGroupMember no_algorithm = split("ply");
  no_algorithm.component_algorithm.reset();
  for (const Case& c : std::vector<Case>{
           {"name", other_name}, {"parts", other_parts}, {"algorithm", no_algorithm}}) {
    SCOPED_TRACE(c.name);
    const AppError error = error_of([&] {
      model_group_repository::save(
          pool(),
          {"p1", group.id, "New name", {unsplit("stl-caps"), c.changed}, renamed.updated_at});
    });
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    EXPECT_EQ(error.message(), kModelSourceMissingText);
  }
  EXPECT_EQ(model_group_repository::list(pool(), "p1").front(), renamed);
}

// The token must never come back: every save gets a strictly later one, also within one
// millisecond and when the stored value lies ahead of the clock, so a stale writer always
// meets Conflict.
TEST_F(ModelGroups, EverySaveMovesTheTokenForward) {
  const auto first = create("G", {unsplit("ply")});
  EXPECT_EQ(first.created_at, first.updated_at);
  std::string token = first.updated_at;
  for (int i = 0; i < 20; ++i) {
    const auto next =
        model_group_repository::save(pool(), {"p1", first.id, "G", {unsplit("ply")}, token});
    ASSERT_GT(next.updated_at, token);
    EXPECT_EQ(next.created_at, first.created_at);
    token = next.updated_at;
  }
  const AppError stale = error_of([&] {
    model_group_repository::save(pool(), {"p1", first.id, "G", {unsplit("ply")}, first.updated_at});
  });
  EXPECT_EQ(stale.kind(), ErrorKind::Conflict);
  EXPECT_EQ(stale.message(), kModelGroupConflictText);

  connection().execute("UPDATE model_groups SET updated_at = '2999-12-31T23:59:59.999Z'");
  const auto ahead = model_group_repository::save(
      pool(), {"p1", first.id, "G", {unsplit("ply")}, "2999-12-31T23:59:59.999Z"});
  EXPECT_EQ(ahead.updated_at, "3000-01-01T00:00:00.000Z");

  connection().execute("UPDATE model_groups SET updated_at = '9999-12-31T23:59:59.999Z'");
  const AppError end = error_of([&] {
    model_group_repository::save(
        pool(), {"p1", first.id, "H", {unsplit("ply")}, "9999-12-31T23:59:59.999Z"});
  });
  EXPECT_EQ(end.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(end.message(), kModelGroupTimestampText);
  EXPECT_EQ(model_group_repository::list(pool(), "p1").front().name, "G");
}

TEST_F(ModelGroups, SaveRefusals) {
  const auto mine = create("Mine", {unsplit("ply")});
  const auto theirs = create("Theirs", {unsplit("stl-other")}, "p2");
  struct Case {
    std::string name;
    SaveModelGroupParams params;
    ErrorKind kind;
    std::string message;
  };
  const std::string conflict(kModelGroupConflictText);
  const std::string invalid_id(kModelGroupIdInvalidText);
  const std::vector<Case> cases = {
      {"new with a token",
       {"p1", std::nullopt, "G", {unsplit("ply")}, mine.updated_at},
       ErrorKind::Conflict,
       conflict},
      {"change without a token",
       {"p1", mine.id, "G", {unsplit("ply")}, std::nullopt},
       ErrorKind::Conflict,
       conflict},
      {"gone group",
       {"p1", "no-such-group", "G", {unsplit("ply")}, mine.updated_at},
       ErrorKind::Conflict,
       conflict},
      {"group of another patient",
       {"p1", theirs.id, "G", {unsplit("ply")}, theirs.updated_at},
       ErrorKind::Conflict,
       conflict},
      {"blank patient id",
       {" \t", std::nullopt, "G", {unsplit("ply")}, std::nullopt},
       ErrorKind::ValidationError,
       invalid_id},
      {"long patient id",
       {std::string(257, 'p'), std::nullopt, "G", {unsplit("ply")}, std::nullopt},
       ErrorKind::ValidationError,
       invalid_id},
      {"control in group id",
       {"p1", std::string("g\xC2\x85"), "G", {unsplit("ply")}, mine.updated_at},
       ErrorKind::ValidationError,
       invalid_id},
      {"unknown patient",
       {"p404", std::nullopt, "G", {unsplit("ply")}, std::nullopt},
       ErrorKind::NotFound,
       std::string(kModelGroupPatientMissingText)},
      {"content first",
       {"p404", std::nullopt, " ", {unsplit("ply")}, std::nullopt},
       ErrorKind::ValidationError,
       std::string(transfer::kModelGroupNameInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = error_of([&] { model_group_repository::save(pool(), c.params); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_EQ(model_group_repository::list(pool(), "p1"), std::vector<records::ModelGroup>{mine});
  EXPECT_EQ(model_group_repository::list(pool(), "p2"), std::vector<records::ModelGroup>{theirs});
}

TEST_F(ModelGroups, DeleteNeedsTheCurrentToken) {
  const auto group = create("G", {unsplit("ply")});
  struct Case {
    std::string name;
    std::string patient;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{{"no token", "p1", std::nullopt},
                                         {"stale token", "p1", "2001-01-01T00:00:00.000Z"},
                                         {"other patient", "p2", group.updated_at}}) {
    SCOPED_TRACE(c.name);
    const AppError error =
        error_of([&] { model_group_repository::remove(pool(), c.patient, group.id, c.expected); });
    EXPECT_EQ(error.kind(), ErrorKind::Conflict);
    EXPECT_EQ(error.message(), kModelGroupConflictText);
    EXPECT_EQ(group_count(), 1);
  }
  model_group_repository::remove(pool(), "p1", group.id, group.updated_at);
  EXPECT_EQ(group_count(), 0);
  EXPECT_EQ(connection().query_one<std::int64_t>("SELECT COUNT(*) FROM documents WHERE id = 'ply'"),
            1);
  EXPECT_EQ(error_of([&] {
              model_group_repository::remove(pool(), "p1", group.id, group.updated_at);
            }).kind(),
            ErrorKind::Conflict);

  create("Again", {unsplit("ply")});
  connection().execute("DELETE FROM patients WHERE id = 'p1'");
  EXPECT_EQ(group_count(), 0);
}

TEST_F(ModelGroups, MembersAreStoredAsCompactJsonAndUnreadableRowsAreRefused) {
  const auto group = create("G", {unsplit("stl-caps"), split("ply")});
  EXPECT_EQ(
      connection().query_one<std::string>("SELECT members_json FROM model_groups"),
      R"([{"documentId":"stl-caps","name":"Upper jaw","sourceSha256":null,"parts":[]},)"
      R"({"documentId":"ply","name":"Lower jaw","sourceSha256":")" +
          std::string(kSha) +
          R"(","componentAlgorithm":"position-connectivity-v1",)"
          R"("parts":[{"id":"p1","name":"Incisors","components":[1,2]},{"id":"p2","name":"Molars","components":[3]}]}])");
  EXPECT_EQ(model_group_repository::list(pool(), "p1"), std::vector<records::ModelGroup>{group});

  connection().execute(
      "UPDATE model_groups SET members_json = '[{\"documentId\":\"ply\",\"extra\":1}]'");
  EXPECT_EQ(error_of([&] { model_group_repository::list(pool(), "p1"); }).message(),
            kModelGroupUnreadableText);
  const AppError save = error_of([&] {
    model_group_repository::save(pool(), {"p1", group.id, "G", {unsplit("ply")}, group.updated_at});
  });
  EXPECT_EQ(save.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(save.message(), kModelGroupUnreadableText);
}

TEST(ModelGroupRecords, SaveParamsRefuseUnknownKeys) {
  const auto params = json::from_json_text<SaveModelGroupParams>(
      R"({"patientId":"p1","name":"G","members":[{"documentId":"d","name":"n","parts":[]}]})");
  EXPECT_EQ(params.id, std::nullopt);
  EXPECT_EQ(params.members, std::vector<ModelGroupMember>{unsplit("d", "n")});
  const AppError error = error_of([] {
    json::from_json_text<SaveModelGroupParams>(
        R"({"patientId":"p1","name":"G","members":[],"groupId":"x"})");
  });
  EXPECT_EQ(error.message(),
            "unknown field `groupId`, expected one of `patientId`, `id`, `name`, `members`, "
            "`expectedUpdatedAt` "
            "at line 1 column 51");
}

TEST(ModelGroupMetadata, RulesAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::string group_name;
    std::vector<ModelGroupMember> members;
    std::string_view message;  // empty: passes
  };
  auto with = [](auto change) {
    ModelGroupMember m = split("d");
    change(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"valid", "G", {unsplit("a"), split("b")}, ""},
      {"split without algorithm", "G", {with([](auto& m) { m.component_algorithm.reset(); })}, ""},
      {"blank name", " \t", {unsplit("a")}, transfer::kModelGroupNameInvalid},
      {"long name", std::string(1025, 'n'), {unsplit("a")}, transfer::kModelGroupNameInvalid},
      {"name with C1 control", "G\xC2\x9F", {unsplit("a")}, transfer::kModelGroupNameInvalid},
      {"no members", "G", {}, transfer::kModelGroupNeedsMember},
      {"too large",
       "G",
       {unsplit("a", std::string(8'388'608, 'x'))},
       transfer::kModelGroupTooLarge},
      {"repeated document", "G", {unsplit("a"), unsplit("a")}, transfer::kModelSourceInvalid},
      {"long document id", "G", {unsplit(std::string(257, 'd'))}, transfer::kModelSourceInvalid},
      {"blank member name", "G", {unsplit("a", " ")}, transfer::kModelSourceInvalid},
      {"short fingerprint",
       "G",
       {with([](auto& m) { m.source_sha256 = "abc"; })},
       transfer::kModelSourceFingerprint},
      {"non-hex fingerprint",
       "G",
       {with([](auto& m) { m.source_sha256 = std::string(64, 'g'); })},
       transfer::kModelSourceFingerprint},
      {"split without parts",
       "G",
       {with([](auto& m) { m.parts.clear(); })},
       transfer::kModelSourceFingerprint},
      {"unsplit with parts",
       "G",
       {with([](auto& m) {
         m.source_sha256.reset();
         m.component_algorithm.reset();
       })},
       transfer::kModelSourceFingerprint},
      {"unsplit with algorithm",
       "G",
       {with([](auto& m) {
         m.source_sha256.reset();
         m.parts.clear();
       })},
       transfer::kModelSourceAlgorithm},
      {"unknown algorithm",
       "G",
       {with([](auto& m) { m.component_algorithm = "v2"; })},
       transfer::kModelSourceAlgorithm},
      {"repeated part id",
       "G",
       {with([](auto& m) { m.parts[1].id = "p1"; })},
       transfer::kModelPartInvalid},
      {"part without components",
       "G",
       {with([](auto& m) { m.parts[1].components.clear(); })},
       transfer::kModelPartInvalid},
      {"component in two parts",
       "G",
       {with([](auto& m) { m.parts[1].components = {2}; })},
       transfer::kModelComponentReused},
      {"component twice in a part",
       "G",
       {with([](auto& m) {
         m.parts[0].components = {4, 4};
       })},
       transfer::kModelComponentReused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_NO_THROW(transfer::validate_model_group_metadata(c.group_name, c.members));
    } else {
      const AppError error =
          error_of([&] { transfer::validate_model_group_metadata(c.group_name, c.members); });
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace keldrin::db
