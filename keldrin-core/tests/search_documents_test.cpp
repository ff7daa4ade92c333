// The document search against a real vault: filters on both roads, the per-patient reading
// of a tag expression, keyset pages in several orders and the totals of a first page.

#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/util/record.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using records::DocumentSearchResponse;
using records::SearchRequest;
using testing::outcome;

constexpr char kDocumentsRoot[] = "a0000000-0000-0000-0000-0000000000d3";
const std::chrono::year_month_day kToday{std::chrono::year{2024}, std::chrono::June,
                                         std::chrono::day{1}};

SearchRequest read(const std::string& text) { return json::from_json_text<SearchRequest>(text); }

DocumentSearchResponse search(const SearchRepository& repository, const SearchRequest& request) {
  return search_repository::search_documents(repository, request, kToday);
}

SearchRepository repository_of(const testing::TempVault& vault) {
  SearchRepository repository;
  repository.pool = vault.pool();
  return repository;
}

void patient(Connection& c, const std::string& id, const std::string& last,
             const std::string& first) {
  c.execute(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth, name_key) VALUES (?, ?, ?, "
      "'1980-01-01', ?)",
      id, last, first, patient_name_key(last, first));
}

void document(Connection& c, const std::string& id, const std::string& patient_id,
              const std::string& date) {
  c.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) VALUES (?1, ?2, 'a.jpg', ?1, 'jpg', "
      "'image/jpeg', 1, ?3, ?3, "
      "?3, ?3)",
      id, patient_id, date);
}

void node(Connection& c, const std::string& id, const std::string& parent) {
  c.execute(
      "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES (?, ?, ?, 'document', "
      "'document')",
      id, id, parent);
}

std::set<std::string> ids_of(const DocumentSearchResponse& response) {
  std::set<std::string> ids;
  for (const auto& d : response.documents) ids.insert(d.document_id);
  return ids;
}

struct Archive {
  explicit Archive(const testing::TempVault& vault) {
    Connection c = vault.pool()->acquire();
    patient(c, "ann", "Anne-Marie", "Dupont");
    patient(c, "bob", "Müller", "Bob");
    patient(c, "cid", "Muller", "Cid");
    document(c, "a1", "ann", "2024-01-10");
    document(c, "a2", "ann", "2024-02-10");
    document(c, "b1", "bob", "2024-03-10");
    document(c, "c1", "cid", "2024-04-10");
    document(c, "c2", "cid", "2024-05-10");
    node(c, "pano", kDocumentsRoot);
    node(c, "pano-old", "pano");
    node(c, "ceph", kDocumentsRoot);
    c.execute(
        "INSERT INTO document_taxonomy (document_id, node_id) VALUES ('a1', 'pano-old'), ('a2', "
        "'ceph'), "
        "('b1', 'pano'), ('c1', 'ceph')");
    c.execute(
        "INSERT INTO tags (id, name, tag_type) VALUES ('xr', 'X-ray', 'document_type'), ('ph', "
        "'Photo', "
        "'document_type')");
    c.execute(
        "INSERT INTO document_tags (document_id, tag_id) VALUES ('a1', 'xr'), ('b1', 'xr'), ('a2', "
        "'ph')");
  }
};

TEST(SearchDocuments, FiltersAndPerPatientExpressionsOnBothRoads) {
  testing::TempVault vault;
  Archive archive(vault);
  const SearchRepository repository = repository_of(vault);
  struct Case {
    const char* json;
    std::set<std::string> expected;
    std::size_t patients;
  };
  const std::vector<Case> cases = {
      {"{}", {"a1", "a2", "b1", "c1", "c2"}, 3},
      {R"({"patientName":"muller"})", {"b1", "c1", "c2"}, 2},
      {R"({"patientName":"MÜL"})", {"b1"}, 1},
      {R"({"documentTaxonomyNodeIds":["pano"]})", {"a1", "b1"}, 2},
      {R"({"documentTaxonomyNodeNotIds":["pano"]})", {"a2", "c1", "c2"}, 2},
      {R"({"documentTypeTagIds":["xr"],"documentTaxonomyNodeIds":["pano"]})", {"a1", "b1"}, 2},
      {R"({"documentTypeTagGroups":[["xr","ph"]]})", {}, 0},
      {R"({"dateFrom":"2024-02-01","dateTo":"2024-04-30"})", {"a2", "b1", "c1"}, 3},
      {R"({"documentTaxonomyExpr":{"kind":"and","items":[{"kind":"tag","id":"pano"},{"kind":"tag","id":"ceph"}]}})",
       {},
       0},
      // Read per patient: Ann has a panoramic and a ceph, on two documents.
      {R"({"documentTaxonomyPerPatient":true,"documentTaxonomyExpr":{"kind":"and","items":[{"kind":"tag","id":"pano"},{"kind":"tag","id":"ceph"}]}})",
       {"a1", "a2"},
       1},
      {R"({"documentTaxonomyPerPatient":true,"documentTaxonomyExpr":{"kind":"and","items":[{"kind":"tag","id":"pano"},{"kind":"not","item":{"kind":"tag","id":"ceph"}}]}})",
       {"a1", "b1"},
       2},
      {R"({"documentTaxonomyPerPatient":true,"documentTaxonomyExpr":{"kind":"or","items":[{"kind":"tag","id":"pano"},{"kind":"not","item":{"kind":"tag","id":"ceph"}}]}})",
       {"a1", "b1"},
       2},
      {R"({"documentTaxonomyPerPatient":true,"documentTaxonomyExpr":{"kind":"not","item":{"kind":"and","items":[{"kind":"tag","id":"pano"},{"kind":"tag","id":"ceph"}]}}})",
       {"b1", "c1", "c2"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const SearchRequest request = read(c.json);
    const DocumentSearchResponse all = search(repository, request);
    EXPECT_EQ(ids_of(all), c.expected);
    EXPECT_EQ(all.total_documents, c.expected.size());
    EXPECT_EQ(all.total_patients, c.patients);
    EXPECT_FALSE(all.next_cursor.has_value());
    SearchRequest paged = request;
    paged.limit = 1;
    std::set<std::string> seen;
    for (int guard = 0; guard < 10; ++guard) {
      const DocumentSearchResponse page = search(repository, paged);
      if (guard == 0) {
        EXPECT_EQ(page.total_documents, c.expected.size());
        EXPECT_EQ(page.total_patients, c.patients);
      } else {
        EXPECT_EQ(page.total_documents, 0u);
      }
      for (const auto& d : page.documents) EXPECT_TRUE(seen.insert(d.document_id).second);
      if (!page.next_cursor) break;
      paged.cursor = page.next_cursor;
    }
    EXPECT_EQ(seen, c.expected);
  }
  EXPECT_EQ(outcome([&] { search(repository, read(R"({"patientNameWords":[]})")); }),
            "ValidationError: The word-by-word name search applies to the patient search only.");
  // Rows carry their patient, tags, nodes and the patient's values.
  const DocumentSearchResponse a1 =
      search(repository, read(R"({"documentTypeTagGroups":[["xr"]],"patientName":"anne"})"));
  ASSERT_EQ(a1.documents.size(), 1u);
  EXPECT_EQ(a1.documents[0].patient_last_name, "Anne-Marie");
  EXPECT_EQ(a1.documents[0].taxonomy_node_ids, std::vector<std::string>{"pano-old"});
  ASSERT_EQ(a1.documents[0].document_tags.size(), 1u);
  EXPECT_EQ(a1.documents[0].document_tags[0].name, "X-ray");
  EXPECT_NE(json::to_json_text(a1.documents[0])
                .find(R"({"documentId":"a1","patientId":"ann","patientLastName")"),
            std::string::npos);
}

TEST(SearchDocuments, KeysetPagesMatchOneLargePageInEveryOrder) {
  testing::TempVault vault;
  {
    Connection c = vault.pool()->acquire();
    Transaction tx(c);
    std::mt19937 random(3);
    const std::vector<std::string> lasts = {"Zorn", "Abel", "Müller", "Muller"};
    for (int p = 0; p < 40; ++p) {
      patient(c, fmt::format("p{:02}", p), lasts[random() % lasts.size()], p % 2 ? "Anna" : "Ben");
    }
    for (int d = 0; d < 150; ++d) {
      document(c, fmt::format("d{:03}", d), fmt::format("p{:02}", random() % 40),
               fmt::format("2024-{:02}-{:02}", 1 + random() % 3, 1 + random() % 5));
    }
    tx.commit();
  }
  const SearchRepository repository = repository_of(vault);
  for (const char* sort : {"lastName", "firstName", "documentDate", "documentCount"}) {
    for (const char* dir : {"asc", "desc"}) {
      SCOPED_TRACE(fmt::format("{} {}", sort, dir));
      SearchRequest request;
      request.sort = sort;
      request.sort_dir =
          std::string(dir) == "desc" ? records::SortDir::Desc : records::SortDir::Asc;
      request.limit = 200;
      const DocumentSearchResponse whole = search(repository, request);
      ASSERT_EQ(whole.documents.size(), 150u);
      EXPECT_EQ(whole.total_documents, 150u);
      request.limit = 7;
      std::vector<std::string> paged;
      std::uint64_t first_total = 0;
      for (int guard = 0; guard < 30; ++guard) {
        const DocumentSearchResponse page = search(repository, request);
        if (guard == 0) first_total = page.total_documents;
        for (const auto& d : page.documents) paged.push_back(d.document_id);
        if (!page.next_cursor) break;
        request.cursor = page.next_cursor;
      }
      std::vector<std::string> expected;
      for (const auto& d : whole.documents) expected.push_back(d.document_id);
      EXPECT_EQ(paged, expected);
      EXPECT_EQ(first_total, 150u);
    }
  }
  // A cursor of the patient search, or of another order, is refused.
  SearchRequest request;
  request.limit = 7;
  const std::string cursor = *search(repository, request).next_cursor;
  request.cursor = cursor;
  request.sort = "documentDate";
  EXPECT_EQ(outcome([&] { search(repository, request); }),
            "ValidationError: The page cursor is not valid for this list. Reload the list from the "
            "start.");
  // With a name test the first page counts the named patients' documents.
  const DocumentSearchResponse named =
      search(repository, read(R"({"patientName":"mül","limit":1})"));
  std::size_t documents = 0;
  std::set<std::string> patients;
  for (const auto& d : search(repository, read(R"({"patientName":"mül"})")).documents) {
    ++documents;
    patients.insert(d.patient_id);
  }
  EXPECT_EQ(named.total_documents, documents);
  EXPECT_EQ(named.total_patients, patients.size());
  EXPECT_GT(documents, 1u);
}

// Statements prepared on a connection, as SQLite sees them before binding.
class StatementLog {
 public:
  explicit StatementLog(Connection& connection) : handle_(connection.native_handle()) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  std::vector<std::string> containing(std::string_view part) const {
    std::vector<std::string> out;
    for (const std::string& sql : seen_) {
      if (sql.find(part) != std::string::npos) out.push_back(sql);
    }
    return out;
  }

 private:
  static int record(unsigned, void* self, void*, void* text) {
    static_cast<StatementLog*>(self)->seen_.emplace_back(static_cast<const char*>(text));
    return 0;
  }
  sqlite3* handle_;
  std::vector<std::string> seen_;
};

std::string query_plan(Connection& c, const std::string& sql) {
  Statement plan = c.prepare("EXPLAIN QUERY PLAN " + sql);
  std::string out;
  while (plan.step()) out += plan.column<std::string>(3) + "\n";
  return out;
}

TEST(SearchDocuments, DatePagesWalkTheDateIndexWithoutSortingTheDocuments) {
  // One connection, so that the log sees every statement of the search.
  testing::TempVault vault(testing::TempVault::Options{true, 1});
  {
    Connection c = vault.pool()->acquire();
    Transaction tx(c);
    for (int p = 0; p < 30; ++p) patient(c, fmt::format("p{:02}", p), "Zorn", "Anna");
    // Few dates, so that the id decides the order within a date.
    for (int d = 0; d < 300; ++d) {
      document(c, fmt::format("d{:03}", (d * 7) % 300), fmt::format("p{:02}", d % 30),
               fmt::format("2024-01-{:02}", 1 + d % 4));
    }
    tx.commit();
  }
  // The log stays on the pool's one connection, so it sees every statement of the search.
  const std::unique_ptr<StatementLog> log = [&] {
    Connection c = vault.pool()->acquire();
    return std::make_unique<StatementLog>(c);
  }();
  SearchRepository repository = repository_of(vault);
  // A vault above the scan budget: the first page and its totals are read apart.
  repository.scan_budget = 0;
  for (const records::SortDir dir : {records::SortDir::Desc, records::SortDir::Asc}) {
    const std::string word = dir == records::SortDir::Desc ? "DESC" : "ASC";
    SCOPED_TRACE(word);
    SearchRequest request;
    request.sort = "documentDate";
    request.sort_dir = dir;
    request.limit = 200;
    std::vector<std::string> expected;
    for (const auto& d : search(repository, request).documents) expected.push_back(d.document_id);
    request.limit = 40;
    std::vector<std::string> paged;
    for (int guard = 0; guard < 5; ++guard) {
      const DocumentSearchResponse page = search(repository, request);
      for (const auto& d : page.documents) paged.push_back(d.document_id);
      request.cursor = page.next_cursor;
    }
    EXPECT_EQ(paged, expected);

    const std::vector<std::string> pages =
        log->containing(fmt::format("ORDER BY d.document_date {0}, d.id {0} LIMIT 41", word));
    ASSERT_EQ(pages.size(), 5u);  // the first page and four after a cursor
    Connection c = vault.pool()->acquire();
    for (const std::string& sql : pages) {
      SCOPED_TRACE(sql);
      const std::string plan = query_plan(c, sql);
      EXPECT_NE(plan.find("d USING INDEX idx_documents_date_id"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
  }
}

TEST(SearchDocuments, AccessGroupsLimitDocumentsAndTotalsToTheGroupsPatients) {
  testing::TempVault vault;
  std::map<std::string, std::set<std::string>> members;       // group -> patients
  std::map<std::string, std::vector<std::string>> documents;  // patient -> documents
  {
    Connection c = vault.pool()->acquire();
    Transaction tx(c);
    c.execute(
        "INSERT INTO access_groups (id, name) VALUES ('g1', 'One'), ('g2', 'Two'), ('g3', "
        "'Three')");
    for (int i = 0; i < 24; ++i) {
      const std::string id = fmt::format("p{:02}", i);
      patient(c, id, i % 2 ? "Kim" : "Lee", "P" + std::to_string(i));
      for (int d = 0; d < i % 4; ++d) {  // a quarter of the patients have no document
        const std::string doc = fmt::format("{}-{}", id, d);
        document(c, doc, id, fmt::format("2024-0{}-1{}", 1 + d, i % 10));
        documents[id].push_back(doc);
      }
      for (const auto& [group, divisor] :
           std::vector<std::pair<std::string, int>>{{"g1", 2}, {"g2", 3}}) {
        if (i % divisor != 0) continue;
        c.execute("INSERT INTO patient_access_groups (patient_id, group_id) VALUES (?, ?)", id,
                  group);
        members[group].insert(id);
      }
    }
    tx.commit();
  }
  struct Expected {
    std::set<std::string> documents;
    std::size_t patients = 0;
  };
  const auto brute = [&](const std::vector<std::string>& groups, bool kim_only) {
    std::set<std::string> visible;
    for (const std::string& g : groups) {
      for (const std::string& p : members[g]) {
        if (!kim_only || std::stoi(p.substr(1)) % 2 == 1) visible.insert(p);
      }
    }
    Expected expected;
    for (const std::string& p : visible) {
      if (documents[p].empty()) continue;
      ++expected.patients;
      expected.documents.insert(documents[p].begin(), documents[p].end());
    }
    return expected;
  };
  for (const std::vector<std::string>& groups :
       std::vector<std::vector<std::string>>{{}, {"g1"}, {"g2"}, {"g1", "g2"}, {"g3"}}) {
    for (const bool kim_only : {false, true}) {
      // Both roads of a first page: totals read with the page, and counted apart.
      for (const std::uint64_t budget : {std::uint64_t{40000}, std::uint64_t{0}}) {
        SCOPED_TRACE(
            fmt::format("groups {} kim {} budget {}", fmt::join(groups, ","), kim_only, budget));
        SearchRepository repository = repository_of(vault);
        repository.access_group_ids = groups;
        repository.scan_budget = budget;
        const Expected expected = brute(groups, kim_only);
        SearchRequest request;
        if (kim_only) request.patient_name = "kim";
        EXPECT_EQ(ids_of(search(repository, request)), expected.documents);
        request.limit = 5;
        request.sort = "documentDate";
        const DocumentSearchResponse first = search(repository, request);
        EXPECT_EQ(first.total_documents, expected.documents.size());
        EXPECT_EQ(first.total_patients, expected.patients);
        std::set<std::string> paged = ids_of(first);
        for (std::optional<std::string> cursor = first.next_cursor; cursor;) {
          request.cursor = cursor;
          const DocumentSearchResponse page = search(repository, request);
          const std::set<std::string> ids = ids_of(page);
          paged.insert(ids.begin(), ids.end());
          cursor = page.next_cursor;
        }
        EXPECT_EQ(paged, expected.documents);
      }
    }
  }
}

}  // namespace
}  // namespace keldrin::db
