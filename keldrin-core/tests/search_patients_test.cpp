// The patient search against a real vault: keyset pages in every order, page sizes and
// cursors, every filter on both roads, access groups, the stored tag totals and the
// unpaged road over id lists larger than one statement may bind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/search/search_strategy.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/record.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using records::PatientSearchResponse;
using records::PatientSearchResult;
using records::SearchRequest;
using testing::outcome;

constexpr char kDiagnosticRoot[] = "a0000000-0000-0000-0000-0000000000d1";
constexpr char kDocumentsRoot[] = "a0000000-0000-0000-0000-0000000000d3";
const std::chrono::year_month_day kToday{std::chrono::year{2024}, std::chrono::February,
                                         std::chrono::day{29}};

SearchRequest read(const std::string& text) { return json::from_json_text<SearchRequest>(text); }

SearchRepository repository_of(const testing::TempVault& vault,
                               std::optional<std::vector<std::string>> groups = std::nullopt) {
  SearchRepository repository;
  repository.pool = vault.pool();
  repository.access_group_ids = std::move(groups);
  return repository;
}

PatientSearchResponse search(const SearchRepository& repository, const SearchRequest& request) {
  return search_repository::search_patients(repository, request, kToday);
}

std::string pid(int i) { return fmt::format("p{:04}", i); }

void insert_patient(Connection& c, const std::string& id, const std::string& last,
                    const std::string& first, const std::string& dob,
                    std::optional<std::string> phone = std::nullopt,
                    std::optional<std::string> email = std::nullopt, bool keyed = true,
                    const std::string& created = "2024-01-01T00:00:00.000Z") {
  c.execute(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth, phone, email, created_at, "
      "updated_at, name_key) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, last, first, dob, phone, email, created, created,
      keyed ? std::optional<std::string>(patient_name_key(last, first)) : std::nullopt);
}

void insert_document(Connection& c, const std::string& id, const std::string& patient_id,
                     const std::string& import_date) {
  c.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) VALUES (?1, ?2, 'a.jpg', ?1, 'jpg', "
      "'image/jpeg', 1, "
      "'2024-01-01', ?3, ?3, ?3)",
      id, patient_id, import_date);
}

void insert_node(Connection& c, const std::string& id, const std::string& parent,
                 const char* scope) {
  const std::string root =
      c.query_one<std::string>("SELECT root FROM taxonomy_nodes WHERE id = ?", parent);
  c.execute("INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES (?, ?, ?, ?, ?)",
            id, id, parent, root, scope);
}

std::vector<std::string> ids_of(const PatientSearchResponse& response) {
  std::vector<std::string> ids;
  for (const PatientSearchResult& p : response.patients) ids.push_back(p.patient_id);
  return ids;
}

// ---- Paging in every order ----

// 1,000 patients with many ties in every sort column, blank phones and custom values, and
// one in ten without a name key.
void seed_thousand(const testing::TempVault& vault) {
  Connection c = vault.pool()->acquire();
  Transaction tx(c);
  c.execute(
      "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES ('cf_num', "
      "'Num', 'number', 'patient')");
  c.execute(
      "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES ('cf_text', "
      "'Txt', 'text', 'patient')");
  const std::vector<std::string> lasts = {"Müller",     "Muller", "Đorđević", "O'Brien",
                                          "de la Cruz", "Ávila",  "smith",    "Smith",
                                          "Zhang",      "Ōta",    "MÜLLER",   "van Dijk"};
  const std::vector<std::string> firsts = {"Anne", "anne",         "Émile", "Zoë",
                                           "Bob",  "Marie-Claire", "Łukasz"};
  const std::vector<std::string> texts = {"alpha", "Alpha", "beta", "", "  ", "Gamma"};
  std::mt19937 random(12);
  for (int i = 0; i < 1000; ++i) {
    const std::string dob = fmt::format("{}-{:02}-{:02}", 1950 + static_cast<int>(random() % 60),
                                        1 + random() % 12, 1 + random() % 28);
    std::optional<std::string> phone;
    switch (random() % 4) {
      case 0:
        break;
      case 1:
        phone = " ";
        break;
      default:
        phone = fmt::format("0{}", random() % 40);
    }
    insert_patient(c, pid(i), lasts[random() % lasts.size()], firsts[random() % firsts.size()], dob,
                   phone, std::nullopt, i % 10 != 3);
    if (random() % 3 != 0) {
      c.execute(
          "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES (?, 'cf_num', ?)",
          pid(i), random() % 5 == 0 ? std::string("") : std::to_string(random() % 40));
    }
    if (random() % 3 != 0) {
      c.execute(
          "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES (?, 'cf_text', ?)",
          pid(i), texts[random() % texts.size()]);
    }
    const int documents = static_cast<int>(random() % 4);
    for (int d = 0; d < documents; ++d) {
      insert_document(
          c, fmt::format("d{:04}-{}", i, d), pid(i),
          fmt::format("2023-{:02}-{:02}T00:00:00.000Z", 1 + random() % 12, 1 + random() % 3));
    }
  }
  tx.commit();
}

// One component of an expected order, read from an answered row.
struct Part {
  std::variant<std::int64_t, double, std::string> value;
  bool descending = false;
};

std::string ascii_lower(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::vector<Part> order_of(const std::string& sort, bool d, const PatientSearchResult& p) {
  const std::string key = patient_name_key(p.last_name, p.first_name);
  const std::vector<Part> tie = {{key, false}, {p.patient_id, false}};
  const auto with_tie = [&](std::vector<Part> parts) {
    parts.insert(parts.end(), tie.begin(), tie.end());
    return parts;
  };
  const auto custom = [&](const char* field) -> std::string {
    const auto found = p.custom_field_values.find(field);
    return found == p.custom_field_values.end() ? std::string() : found->second;
  };
  if (sort == "lastName") return {{key, d}, {p.patient_id, d}};
  if (sort == "firstName") {
    return {{ascii_lower(p.first_name), d}, {ascii_lower(p.last_name), d}, {p.patient_id, d}};
  }
  if (sort == "dob") return {{p.date_of_birth, d}, {p.patient_id, d}};
  if (sort == "documentCount") return with_tie({{p.document_count, d}});
  if (sort == "lastUpdated" || sort == "documentDate") return with_tie({{p.last_updated, d}});
  if (sort == "phone") {
    const std::string phone = p.phone.value_or("");
    return with_tie({{std::int64_t{blank(phone) ? 1 : 0}, false}, {phone, d}});
  }
  if (sort == "cf:cf_num") {
    const std::string v = custom("cf_num");
    return with_tie({{std::int64_t{blank(v) ? 1 : 0}, false}, {v.empty() ? 0.0 : std::stod(v), d}});
  }
  const std::string v = custom("cf_text");
  return with_tie({{std::int64_t{blank(v) ? 1 : 0}, false}, {ascii_lower(v), d}});
}

// -1, 0 or 1 in the order the parts describe.
int compare(const std::vector<Part>& a, const std::vector<Part>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].value == b[i].value) continue;
    const bool less = a[i].value < b[i].value;
    return (less != a[i].descending) ? -1 : 1;
  }
  return 0;
}

TEST(SearchPatientPages, EveryOrderPagesEachPatientOnceInOrder) {
  testing::TempVault vault;
  seed_thousand(vault);
  const SearchRepository repository = repository_of(vault);
  const std::vector<std::string> sorts = {"lastName",      "firstName",   "dob",
                                          "documentCount", "lastUpdated", "documentDate",
                                          "phone",         "cf:cf_num",   "cf:cf_text"};
  for (const std::string& sort : sorts) {
    for (const bool descending : {false, true}) {
      SCOPED_TRACE(sort + (descending ? " desc" : " asc"));
      SearchRequest request;
      request.limit = 50;
      request.sort = sort;
      if (descending) request.sort_dir = records::SortDir::Desc;
      std::vector<PatientSearchResult> all;
      int pages = 0;
      for (;;) {
        const PatientSearchResponse page = search(repository, request);
        ++pages;
        ASSERT_LE(pages, 20);
        EXPECT_EQ(page.total_patients, pages == 1 ? 1000u : 0u);
        EXPECT_EQ(page.truncated, page.next_cursor.has_value());
        all.insert(all.end(), page.patients.begin(), page.patients.end());
        if (!page.next_cursor) break;
        EXPECT_EQ(page.patients.size(), 50u);
        request.cursor = page.next_cursor;
      }
      EXPECT_EQ(pages, 20);
      std::set<std::string> seen;
      for (const PatientSearchResult& p : all) seen.insert(p.patient_id);
      EXPECT_EQ(seen.size(), 1000u);
      ASSERT_EQ(all.size(), 1000u);
      for (std::size_t i = 1; i < all.size(); ++i) {
        ASSERT_LT(
            compare(order_of(sort, descending, all[i - 1]), order_of(sort, descending, all[i])), 0)
            << all[i - 1].patient_id << " before " << all[i].patient_id;
      }
    }
  }
  // The missing name keys were filled in before the first page was read.
  Connection c = vault.pool()->acquire();
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM patients WHERE name_key IS NULL"), 0);
}

TEST(SearchPatientPages, PageSizesAndTheUnpagedRoad) {
  testing::TempVault vault;
  seed_thousand(vault);
  const SearchRepository repository = repository_of(vault);
  struct Case {
    const char* json;
    std::size_t rows;
    bool more;
  };
  const std::vector<Case> cases = {
      {R"({"limit":0})", 100, true},
      {R"({"limit":500})", 200, true},
      {R"({"limit":199})", 199, true},
      {R"({"limit":1000})", 200, true},
      {"{}", 1000, false},
      // Without limit and cursor the sort is not read at all.
      {R"({"sort":"LastName"})", 1000, false},
  };
  for (const Case& c : cases) {
    const PatientSearchResponse page = search(repository, read(c.json));
    EXPECT_EQ(page.patients.size(), c.rows) << c.json;
    EXPECT_EQ(page.truncated, c.more) << c.json;
    EXPECT_EQ(page.total_patients, 1000u) << c.json;
  }
  // A cursor alone continues with pages of 100.
  SearchRequest next;
  next.cursor = search(repository, read(R"({"limit":10})")).next_cursor;
  const PatientSearchResponse second = search(repository, next);
  EXPECT_EQ(second.patients.size(), 100u);
  EXPECT_EQ(second.total_patients, 0u);
  // The unpaged road orders by stored last name, then first name, byte for byte.
  const PatientSearchResponse all = search(repository, SearchRequest{});
  for (std::size_t i = 1; i < all.patients.size(); ++i) {
    const auto& a = all.patients[i - 1];
    const auto& b = all.patients[i];
    ASSERT_LE(std::tie(a.last_name, a.first_name), std::tie(b.last_name, b.first_name));
  }
}

TEST(SearchPatientPages, ForeignAndTamperedCursorsAreRefused) {
  testing::TempVault vault;
  seed_thousand(vault);
  const SearchRepository repository = repository_of(vault);
  const std::string cursor = *search(repository, read(R"({"limit":5})")).next_cursor;

  // The decoded form: format 1, the search's label, the two key values of the fifth row.
  const std::optional<std::vector<std::uint8_t>> bytes = util::base64url_decode(cursor);
  ASSERT_TRUE(bytes.has_value());
  const std::string body(bytes->begin(), bytes->end());
  EXPECT_EQ(body.rfind(R"({"v":1,"k":"search-patients:lastName:asc","vals":[")", 0), 0u) << body;
  const std::vector<SqlArg> values = page_cursor_decode("search-patients:lastName:asc", cursor,
                                                        {SqlArgKind::Text, SqlArgKind::Text});
  EXPECT_EQ(values.size(), 2u);

  std::string tampered = cursor;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const std::string refused =
      "ValidationError: The page cursor is not valid for this list. Reload the list from the "
      "start.";
  struct Case {
    const char* name;
    std::string json_head;
    std::string cursor;
  };
  const std::vector<Case> cases = {
      {"another sort", R"({"sort":"firstName",)", cursor},
      {"another direction", R"({"sortDir":"desc",)", cursor},
      {"tampered", "{", tampered},
      {"empty", "{", ""},
      {"not base64", "{", "%%%"},
      {"document search", "{", page_cursor_encode("search-documents:lastName:asc", values)},
      {"patient list", "{", page_cursor_encode("patients:lastName:asc", values)},
      {"unkeyed order", "{", page_cursor_encode("search-patients:lastName:asc:unkeyed", values)},
      {"wrong kinds", "{",
       page_cursor_encode("search-patients:lastName:asc", {std::int64_t{1}, std::string("x")})},
      {"too long", "{", std::string(4097, 'A')},
  };
  for (const Case& c : cases) {
    const std::string json = c.json_head + R"("limit":5,"cursor":")" + c.cursor + "\"}";
    EXPECT_EQ(outcome([&] { search(repository, read(json)); }), refused) << c.name;
  }
  EXPECT_EQ(outcome([&] { search(repository, read(R"({"limit":5,"sort":"cf:cf num"})")); }),
            "ValidationError: The search sort key is not valid.");
  EXPECT_EQ(outcome([&] { search(repository, read(R"({"limit":5,"sort":"cf:nope"})")); }),
            "ValidationError: The search sort key is not valid.");
  EXPECT_EQ(outcome([&] { search(repository, read(R"({"limit":5,"sort":"LastName"})")); }),
            "ValidationError: The search sort key is not valid.");
}

TEST(SearchPatientPages, WithoutNameKeysTheOrderFallsBackUnderItsOwnCursorLabel) {
  testing::TempVault vault;
  {
    Connection c = vault.pool()->acquire();
    for (int i = 0; i < 120; ++i) {
      insert_patient(c, pid(i), i % 3 ? "Berg" : "Adler", "P" + std::to_string(i % 7), "1980-01-01",
                     std::nullopt, std::nullopt, i % 4 != 0);
    }
    // The keys cannot be filled in: the order must do without them.
    c.execute_batch(
        "CREATE TRIGGER test_block_keys BEFORE UPDATE OF name_key ON patients "
        "BEGIN SELECT RAISE(ABORT, 'name keys are blocked'); END");
  }
  const SearchRepository repository = repository_of(vault);
  SearchRequest request;
  request.limit = 25;
  std::vector<PatientSearchResult> all;
  std::optional<std::string> unkeyed_cursor;
  for (int guard = 0; guard < 10; ++guard) {
    const PatientSearchResponse page = search(repository, request);
    all.insert(all.end(), page.patients.begin(), page.patients.end());
    if (!page.next_cursor) break;
    if (!unkeyed_cursor) unkeyed_cursor = page.next_cursor;
    request.cursor = page.next_cursor;
  }
  ASSERT_EQ(all.size(), 120u);
  std::set<std::string> seen;
  for (const PatientSearchResult& p : all) seen.insert(p.patient_id);
  EXPECT_EQ(seen.size(), 120u);
  const std::vector<std::uint8_t> body = *util::base64url_decode(*unkeyed_cursor);
  EXPECT_NE(
      std::string(body.begin(), body.end()).find(R"("k":"search-patients:lastName:asc:unkeyed")"),
      std::string::npos);

  // Once the keys can be filled in again, a cursor of the fallback order is refused.
  {
    Connection c = vault.pool()->acquire();
    c.execute_batch("DROP TRIGGER test_block_keys");
  }
  SearchRequest resumed;
  resumed.limit = 25;
  resumed.cursor = unkeyed_cursor;
  EXPECT_EQ(outcome([&] { search(repository, resumed); }),
            "ValidationError: The page cursor is not valid for this list. Reload the list from the "
            "start.");
  Connection c = vault.pool()->acquire();
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM patients WHERE name_key IS NULL"), 0);
}

// ---- Filters ----

// A small practice: names, contacts, tags, taxonomy, custom fields, time tags, documents.
struct Practice {
  explicit Practice(const testing::TempVault& vault) {
    Connection c = vault.pool()->acquire();
    insert_patient(c, "ann", "Anne-Marie", "Dupont", "1990-05-01", "555-12_3%", "Ann@Example.org",
                   true, "2023-01-01T00:00:00.000Z");
    insert_patient(c, "bob", "Müller", "Bob", "2000-02-29", "0612", std::nullopt, false,
                   "2023-06-01T00:00:00.000Z");
    insert_patient(c, "cid", "Muller", "Cid", "1950-12-31", std::nullopt, "cid@example.ORG", true,
                   "2024-01-01T00:00:00.000Z");
    insert_patient(c, "dee", "O’Brien", "Dee", "2024-02-28", "555-123", "dee@x", true,
                   "2024-02-01T00:00:00.000Z");
    c.execute(
        "INSERT INTO tags (id, name, tag_type) VALUES ('vip', 'VIP', 'patient'), ('xr', 'X-ray', "
        "'document_type'), "
        "('ph', 'Photo', 'document_type')");
    c.execute(
        "INSERT INTO patient_tags (patient_id, tag_id) VALUES ('ann', 'vip'), ('cid', 'vip')");
    insert_document(c, "a1", "ann", "2024-01-10");
    insert_document(c, "a2", "ann", "2024-03-10");
    insert_document(c, "b1", "bob", "2024-02-01");
    insert_document(c, "c1", "cid", "2022-05-05");
    c.execute(
        "INSERT INTO document_tags (document_id, tag_id) VALUES ('a1', 'xr'), ('a1', 'ph'), ('a2', "
        "'ph'), "
        "('b1', 'xr')");
    insert_node(c, "ortho", kDiagnosticRoot, "patient");
    insert_node(c, "class2", "ortho", "patient");
    insert_node(c, "pano", kDocumentsRoot, "document");
    insert_node(c, "pano-old", "pano", "document");
    c.execute(
        "INSERT INTO patient_taxonomy (patient_id, node_id) VALUES ('ann', 'class2'), ('bob', "
        "'ortho')");
    c.execute(
        "INSERT INTO document_taxonomy (document_id, node_id) VALUES ('a2', 'pano-old'), ('c1', "
        "'pano')");
    c.execute(
        "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES ('ins', "
        "'Insurer', 'text', 'patient')");
    c.execute(
        "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES ('ann', 'ins', "
        "'AOK_50%'), "
        "('bob', 'ins', 'aok')");
    c.execute("INSERT INTO time_categories (id, name) VALUES ('tc', 'Treatment')");
    c.execute(
        "INSERT INTO document_time_tags (document_id, category_id, number) VALUES ('a1', 'tc', 1), "
        "('a2', 'tc', 2), ('b1', 'tc', 5)");
  }
};

TEST(SearchPatientFilters, EveryFilterGivesTheSameMatchesOnBothRoads) {
  testing::TempVault vault;
  Practice practice(vault);
  const SearchRepository repository = repository_of(vault);
  struct Case {
    const char* json;
    std::set<std::string> expected;
    std::vector<std::string> stale = {};
  };
  const std::vector<Case> cases = {
      {"{}", {"ann", "bob", "cid", "dee"}},
      {R"({"patientName":"muller"})", {"bob", "cid"}},
      {R"({"patientName":"MÜL"})", {"bob"}},
      {R"({"patientName":"anne marie"})", {}},
      {R"({"patientName":"o'bri"})", {"dee"}},
      {R"({"patientNameWords":["Anne-Marie","anne"]})", {"ann"}},
      {R"({"patientNameWords":["mu","ci"]})", {"cid"}},
      {R"({"patientNameWords":["a","-"]})", {}},
      {R"({"phone":"12_3%"})", {"ann"}},
      {R"({"phone":"555"})", {"ann", "dee"}},
      {R"({"phone":""})", {"ann", "bob", "dee"}},
      {R"({"email":"EXAMPLE.org"})", {"ann", "cid"}},
      {R"({"dob":"2000-02-29"})", {"bob"}},
      {R"({"dobFrom":"1990-05-01","dobTo":"2000-02-29"})", {"ann", "bob"}},
      {R"({"ageMin":24})", {"ann", "bob", "cid"}},  // Bob turns 24 on the day
      {R"({"ageMax":0})", {"dee"}},
      {R"({"ageMin":24,"ageMax":24})", {"bob"}},
      {R"({"patientCreatedFrom":"2023-06-01","patientCreatedTo":"2024-01-31"})", {"bob", "cid"}},
      {R"({"patientTagIds":["vip","nope"]})", {"ann", "cid"}},
      {R"({"documentTypeTagIds":["xr"]})", {"ann", "bob"}},
      {R"({"documentTypeTagGroups":[["xr","ph"]]})", {"ann"}},
      {R"({"documentTypeTagGroups":[["xr","xr"]]})", {}},
      {R"({"documentTypeTagGroups":[[],[]],"documentTypeTagIds":["ph"]})", {"ann"}},
      {R"({"patientTaxonomyNodeIds":["ortho"]})", {"ann", "bob"}},
      {R"({"patientTaxonomyNodeIds":["ortho","nope"]})", {"ann", "bob"}},
      {R"({"patientTaxonomyNodeIds":["ortho"],"patientTaxonomyNodeNotIds":["class2"]})", {"bob"}},
      {R"({"patientTaxonomyNodeIds":["class2"],"patientTaxonomyNodeNotIds":["class2"]})",
       {"bob", "cid", "dee"}},
      {R"({"patientTaxonomyNodeGroups":[["ortho","class2"]]})", {"ann"}},
      {R"({"documentTaxonomyNodeIds":["pano"]})", {"ann", "cid"}},
      {R"({"documentTaxonomyNodeNotIds":["pano-old"]})", {"bob", "cid", "dee"}},
      {R"({"documentTaxonomyExpr":{"kind":"and","items":[{"kind":"tag","id":"pano"},{"kind":"not","item":{"kind":"tag","id":"pano-old"}}]}})",
       {"cid"}},
      {R"({"patientTaxonomyExpr":{"kind":"or","items":[{"kind":"tag","id":"class2"},{"kind":"tag","id":"gone"}]},"documentTaxonomyExpr":{"kind":"not","item":{"kind":"tag","id":"gone"}}})",
       {"ann"},
       {"gone"}},
      {R"({"documentTaxonomyNodeIds":["pano"],"documentTypeTagIds":["ph"]})", {"ann"}},
      {R"({"customFieldFilters":[{"fieldId":"ins","value":"aok_50%"}]})", {"ann"}},
      {R"({"customFieldFilters":[{"fieldId":"ins","value":"AOK"}]})", {"ann", "bob"}},
      {R"({"customFieldFilters":[{"fieldId":"ins","value":" "}]})", {"ann", "bob", "cid", "dee"}},
      {R"({"customFieldFilters":[{"fieldId":"x') OR 1=1 --","value":"a"}]})", {}},
      {R"({"timeCategoryId":"tc"})", {"ann", "bob"}},
      {R"({"timeCategoryId":"tc","timeRangeLow":2,"timeRangeHigh":4})", {"ann"}},
      {R"({"timeCategoryId":"tc","timeRangeLow":-1,"timeRangeHigh":0})", {"ann", "bob"}},
      {R"({"timeCategoryId":"","timeRangeLow":9})", {"ann", "bob", "cid", "dee"}},
      {R"({"timeCategoryId":"tc","timeBefAft":true,"timeRangeLow":3})", {"ann", "bob"}},
      {R"({"dateFrom":"2024-03-01"})", {"ann"}},
      {R"({"dateFrom":"2024-01-01","dateTo":"2024-01-31"})", {"ann"}},
      {R"({"dateTo":"2022-12-31","patientTaxonomyNodeIds":["ortho"]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const SearchRequest request = read(c.json);
    const PatientSearchResponse unpaged = search(repository, request);
    const std::vector<std::string> unpaged_ids = ids_of(unpaged);
    EXPECT_EQ(std::set<std::string>(unpaged_ids.begin(), unpaged_ids.end()), c.expected);
    EXPECT_EQ(unpaged_ids.size(), c.expected.size());
    EXPECT_EQ(unpaged.total_patients, c.expected.size());
    EXPECT_EQ(unpaged.stale_taxonomy_node_ids, c.stale);
    SearchRequest paged = request;
    paged.limit = 2;
    std::set<std::string> paged_ids;
    std::uint64_t total = 0;
    for (int guard = 0; guard < 5; ++guard) {
      const PatientSearchResponse page = search(repository, paged);
      if (guard == 0) total = page.total_patients;
      EXPECT_EQ(page.stale_taxonomy_node_ids, c.stale);
      for (const std::string& id : ids_of(page)) EXPECT_TRUE(paged_ids.insert(id).second) << id;
      if (!page.next_cursor) break;
      paged.cursor = page.next_cursor;
    }
    EXPECT_EQ(paged_ids, c.expected);
    EXPECT_EQ(total, c.expected.size());
  }
}

TEST(SearchPatientFilters, RowsCarryTheirTagsNodesValuesAndDocumentColumns) {
  testing::TempVault vault;
  Practice practice(vault);
  const SearchRepository repository = repository_of(vault);
  for (const char* json : {R"({"patientName":"anne"})", R"({"patientName":"anne","limit":5})",
                           R"({"patientName":"anne","limit":5,"sort":"documentCount"})"}) {
    SCOPED_TRACE(json);
    const PatientSearchResponse found = search(repository, read(json));
    ASSERT_EQ(found.patients.size(), 1u);
    const PatientSearchResult& ann = found.patients[0];
    EXPECT_EQ(ann.document_count, 2);
    EXPECT_EQ(ann.last_updated, "2024-03-10");
    ASSERT_EQ(ann.patient_tags.size(), 1u);
    EXPECT_EQ(ann.patient_tags[0].name, "VIP");
    EXPECT_EQ(ann.taxonomy_node_ids, std::vector<std::string>{"class2"});
    EXPECT_EQ(ann.custom_field_values, (std::map<std::string, std::string>{{"ins", "AOK_50%"}}));
    EXPECT_EQ(ann.phone, std::optional<std::string>("555-12_3%"));
  }
  const PatientSearchResponse dee = search(repository, read(R"({"patientName":"dee","limit":5})"));
  ASSERT_EQ(dee.patients.size(), 1u);
  EXPECT_EQ(dee.patients[0].document_count, 0);
  EXPECT_EQ(dee.patients[0].last_updated, "2024-02-01T00:00:00.000Z");
  EXPECT_TRUE(dee.patients[0].patient_tags.empty());
  EXPECT_TRUE(dee.patients[0].custom_field_values.empty());
}

TEST(SearchPatientFilters, RequestRefusalsChangeNothing) {
  testing::TempVault vault;
  Practice practice(vault);
  const SearchRepository repository = repository_of(vault);
  struct Case {
    const char* json;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"ageMin":151})",
       "ValidationError: An age filter must be a whole number of years between 0 and 150."},
      {R"({"patientNameWords":["a","b","c","d","e","f","g"]})",
       "ValidationError: A word-by-word name search takes at most 6 words of at most 50 "
       "characters."},
      {R"({"limit":3,"patientNameWords":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})",
       "ValidationError: A word-by-word name search takes at most 6 words of at most 50 "
       "characters."},
      {R"({"documentTaxonomyExpr":{"kind":"or","items":[]}})",
       "ValidationError: A tag expression has an AND or OR with nothing in it."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { search(repository, read(c.json)); }), c.expected) << c.json;
  }
  // Bob's key was never computed: no refused request filled it.
  Connection conn = vault.pool()->acquire();
  EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM patients WHERE name_key IS NULL"),
            1);
  // A name longer than any LIKE pattern matches nothing instead of failing.
  SearchRequest huge;
  huge.patient_name = std::string(60000, 'a');
  EXPECT_TRUE(search(repository, huge).patients.empty());
}

// ---- Access groups ----

TEST(SearchPatientAccessGroups, RestrictedCallersSeeTheirGroupsOnly) {
  testing::TempVault vault;
  std::map<std::string, std::set<std::string>> members;  // group -> patients
  {
    Connection c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO access_groups (id, name) VALUES ('g1', 'One'), ('g2', 'Two'), ('g3', "
        "'Three')");
    for (int i = 0; i < 60; ++i) {
      insert_patient(c, pid(i), i % 2 ? "Kim" : "Lee", "P" + std::to_string(i), "1980-01-01");
      for (const auto& [group, divisor] :
           std::vector<std::pair<std::string, int>>{{"g1", 2}, {"g2", 3}}) {
        if (i % divisor == 0) {
          c.execute("INSERT INTO patient_access_groups (patient_id, group_id) VALUES (?, ?)",
                    pid(i), group);
          members[group].insert(pid(i));
        }
      }
    }
  }
  const auto brute = [&](const std::vector<std::string>& groups, bool kim_only) {
    std::set<std::string> visible;
    for (const std::string& g : groups) {
      for (const std::string& p : members[g]) {
        if (!kim_only || std::stoi(p.substr(1)) % 2 == 1) visible.insert(p);
      }
    }
    return visible;
  };
  for (const std::vector<std::string>& groups :
       std::vector<std::vector<std::string>>{{}, {"g1"}, {"g2"}, {"g1", "g2"}, {"g3"}}) {
    for (const bool kim_only : {false, true}) {
      SCOPED_TRACE(fmt::format("groups {} kim {}", fmt::join(groups, ","), kim_only));
      const SearchRepository repository = repository_of(vault, groups);
      const std::set<std::string> expected = brute(groups, kim_only);
      SearchRequest request;
      if (kim_only) request.patient_name = "kim";
      const std::vector<std::string> unpaged = ids_of(search(repository, request));
      EXPECT_EQ(std::set<std::string>(unpaged.begin(), unpaged.end()), expected);
      request.limit = 7;
      const PatientSearchResponse first = search(repository, request);
      EXPECT_EQ(first.total_patients, expected.size());
      const std::vector<std::string> first_ids = ids_of(first);
      std::set<std::string> paged(first_ids.begin(), first_ids.end());
      for (std::optional<std::string> cursor = first.next_cursor; cursor;) {
        request.cursor = cursor;
        const PatientSearchResponse page = search(repository, request);
        for (const std::string& id : ids_of(page)) paged.insert(id);
        cursor = page.next_cursor;
      }
      EXPECT_EQ(paged, expected);
    }
  }
  // An unrestricted caller sees everyone.
  EXPECT_EQ(search(repository_of(vault), SearchRequest{}).total_patients, 60u);
}

// ---- Stored tag totals ----

struct TagSearchFixture {
  explicit TagSearchFixture(const testing::TempVault& vault) {
    Connection c = vault.pool()->acquire();
    insert_node(c, "scan", kDocumentsRoot, "document");
    insert_node(c, "scan-3d", "scan", "document");
    for (int i = 0; i < 30; ++i) {
      insert_patient(c, pid(i), "Tag", "P" + std::to_string(i), "1980-01-01");
      if (i % 3 == 2) continue;  // a third of the patients carry no scan
      insert_document(c, pid(i) + "-a", pid(i), "2024-01-01");
      insert_document(c, pid(i) + "-b", pid(i), "2024-01-02");
      c.execute("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, ?)", pid(i) + "-a",
                std::string(i % 2 ? "scan" : "scan-3d"));
      c.execute("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, 'scan-3d')",
                pid(i) + "-b");
    }
  }
};

void set_stored_flag(const testing::TempVault& vault, bool on) {
  Connection c = vault.pool()->acquire();
  c.execute("UPDATE tag_stats_state SET valid = ? WHERE id = 1", on ? 1 : 0);
}

std::int64_t valid_flag(const testing::TempVault& vault) {
  Connection c = vault.pool()->acquire();
  return c.query_one<std::int64_t>("SELECT valid FROM tag_stats_state WHERE id = 1");
}

TEST(SearchStoredCounts, ServableCountsAnswerTheFirstPage) {
  testing::TempVault vault;
  TagSearchFixture fixture(vault);
  const SearchRepository repository = repository_of(vault);
  ASSERT_EQ(valid_flag(vault), 1);
  {
    Connection c = vault.pool()->acquire();
    const auto stored = c.query_one<std::int64_t>(
        "SELECT patient_count FROM tag_node_totals WHERE node_id = 'scan'");
    EXPECT_EQ(stored, 20);
    // A stored count above the exact one that the page cannot contradict (more rows follow)
    // is what the first page answers: proof that the totals came from the stored table.
    c.execute("UPDATE tag_node_totals SET patient_count = 25 WHERE node_id = 'scan'");
  }
  const PatientSearchResponse first =
      search(repository, read(R"({"documentTaxonomyNodeIds":["scan"],"limit":5})"));
  EXPECT_EQ(first.total_patients, 25u);
  EXPECT_TRUE(first.truncated);
  // With a second filter the stored counts are not consulted and the count is exact.
  const PatientSearchResponse filtered = search(
      repository, read(R"({"documentTaxonomyNodeIds":["scan"],"dob":"1980-01-01","limit":5})"));
  EXPECT_EQ(filtered.total_patients, 20u);
  // A restricted caller with no group gets nothing, whatever the totals say.
  EXPECT_EQ(search(repository_of(vault, std::vector<std::string>{}),
                   read(R"({"documentTaxonomyNodeIds":["scan"],"limit":5})"))
                .total_patients,
            0u);
  // With a name test the totals come from the stored per-patient rows whose names pass it:
  // P1 and P10 to P19 that carry a scan (one in three patients has none).
  const SearchRequest named =
      read(R"({"documentTaxonomyNodeIds":["scan"],"patientName":"p1","limit":3})");
  EXPECT_EQ(search(repository, named).total_patients, 8u);
  {
    Connection c = vault.pool()->acquire();
    c.execute("DELETE FROM tag_patient_documents WHERE node_id = 'scan' AND patient_id = ?",
              pid(10));
  }
  EXPECT_EQ(search(repository, named).total_patients, 7u);
  // Switched off, the totals are never used.
  {
    Connection c = vault.pool()->acquire();
    c.execute("UPDATE tag_stats_state SET valid = 0 WHERE id = 1");
  }
  EXPECT_EQ(
      search(repository, read(R"({"documentTaxonomyNodeIds":["scan"],"limit":5})")).total_patients,
      20u);
  EXPECT_EQ(valid_flag(vault), 0);
}

TEST(SearchStoredCounts, ContradictedCountsAreCountedExactlyAndSwitchedOff) {
  testing::TempVault vault;
  TagSearchFixture fixture(vault);
  const SearchRepository repository = repository_of(vault);
  struct Case {
    const char* name;
    const char* json;
    std::int64_t stored_patients;  // written over the true 20
    std::uint64_t expected_total;
    bool trips;
  };
  const std::vector<Case> cases = {
      // The whole result fits on the page: any other stored count contradicts it.
      {"complete page, one more stored",
       R"({"documentTaxonomyExpr":{"kind":"tag","id":"scan"},"limit":50})", 21, 20, true},
      {"complete page, agreeing",
       R"({"documentTaxonomyExpr":{"kind":"tag","id":"scan"},"limit":50})", 20, 20, false},
      // More rows follow the page of 5: fewer than 6 stored patients contradict it.
      {"more rows, too few stored", R"({"documentTaxonomyNodeGroups":[["scan"]],"limit":5})", 5, 20,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Connection conn = vault.pool()->acquire();
      conn.execute("UPDATE tag_stats_state SET valid = 1 WHERE id = 1");
      conn.execute("UPDATE tag_node_totals SET patient_count = ? WHERE node_id = 'scan'",
                   c.stored_patients);
    }
    testing::LogCapture log({"keldrin_core::db::search_repository::search_strategy"});
    const PatientSearchResponse page = search(repository, read(c.json));
    EXPECT_EQ(page.total_patients, c.expected_total);
    const auto warnings =
        log.matching("tag search: the stored tag counts contradict the page read");
    EXPECT_EQ(warnings.size(), c.trips ? 1u : 0u);
    if (!c.trips) {
      EXPECT_EQ(valid_flag(vault), 1);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (valid_flag(vault) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(valid_flag(vault), 0);
    // Once off, the same search counts exactly without another warning.
    EXPECT_EQ(search(repository, read(c.json)).total_patients, c.expected_total);
    EXPECT_EQ(log.matching("tag search: the stored tag counts contradict").size(), 1u);
  }
}

TEST(SearchStoredCounts, DocumentPagesCheckBothStoredCounts) {
  testing::TempVault vault;
  TagSearchFixture fixture(vault);  // 20 patients with 40 scanned documents
  const SearchRepository repository = repository_of(vault);
  struct Case {
    const char* name;
    const char* json;
    std::int64_t stored_documents;
    std::int64_t stored_patients;
    std::uint64_t expected_documents;
    std::uint64_t expected_patients;
    bool trips;
  };
  const std::vector<Case> cases = {
      {"right counts", R"({"documentTaxonomyNodeIds":["scan"],"limit":5})", 40, 20, 40, 20, false},
      {"counts above the truth that the page cannot refute",
       R"({"documentTaxonomyNodeIds":["scan"],"limit":5})", 45, 21, 45, 21, false},
      {"fewer documents than the page holds", R"({"documentTaxonomyNodeIds":["scan"],"limit":5})",
       5, 2, 40, 20, true},
      // More patients than documents cannot be: such counts are never served.
      {"implausible counts", R"({"documentTaxonomyNodeIds":["scan"],"limit":5})", 5, 20, 40, 20,
       false},
      {"fewer patients than the page holds",
       R"({"documentTaxonomyNodeIds":["scan"],"limit":5,"sort":"firstName"})", 40, 1, 40, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Connection conn = vault.pool()->acquire();
      conn.execute("UPDATE tag_stats_state SET valid = 1 WHERE id = 1");
      conn.execute(
          "UPDATE tag_node_totals SET document_count = ?, patient_count = ? WHERE node_id = 'scan'",
          c.stored_documents, c.stored_patients);
    }
    testing::LogCapture log({"keldrin_core::db::search_repository::search_strategy"});
    const records::DocumentSearchResponse page =
        search_repository::search_documents(repository, read(c.json), kToday);
    EXPECT_EQ(page.total_documents, c.expected_documents);
    EXPECT_EQ(page.total_patients, c.expected_patients);
    EXPECT_EQ(log.matching("contradict the page read").size(), c.trips ? 1u : 0u);
    if (c.trips) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (valid_flag(vault) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(valid_flag(vault), 0);
    }
  }
}

TEST(SearchStoredCounts, TheScanEstimateIsLoweredToTheBoundingNodesTotals) {
  testing::TempVault vault;
  TagSearchFixture fixture(vault);  // 30 patients, 40 documents
  SearchRepository repository = repository_of(vault);
  repository.scan_budget = 12;
  {
    Connection c = vault.pool()->acquire();
    c.execute(
        "UPDATE tag_node_totals SET document_count = 11, patient_count = 9 WHERE node_id = 'scan'");
  }
  struct Case {
    const char* json;
    bool document_search;
    bool no_lowering;
    bool stored_on;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"{}", false, false, true, false},                                        // 30 patients
      {R"({"documentTaxonomyNodeIds":["scan"]})", false, false, true, true},    // 9 patients
      {R"({"documentTaxonomyNodeIds":["scan"]})", true, false, true, true},     // 11 documents
      {R"({"documentTaxonomyNodeIds":["scan"]})", true, true, true, false},     // not lowered
      {R"({"documentTaxonomyNodeIds":["scan"]})", false, false, false, false},  // counts off
      {R"({"documentTaxonomyExpr":{"kind":"and","items":[{"kind":"not","item":{"kind":"tag","id":"x"}},{"kind":"tag","id":"scan"}]}})",
       false, false, true, true},
      {R"({"documentTaxonomyNodeIds":["scan"],"documentTaxonomyNodeNotIds":["scan"]})", false,
       false, true, false},
  };
  for (const Case& c : cases) {
    set_stored_flag(vault, c.stored_on);
    Connection connection = vault.pool()->acquire();
    EXPECT_EQ(search_page::within_scan_budget(repository, connection, read(c.json),
                                              c.document_search, c.no_lowering),
              c.expected)
        << c.json << " documents=" << c.document_search;
  }
}

TEST(SearchStoredCounts, UnreadableCountsAreReportedAtMostEveryTenMinutes) {
  testing::LogCapture log({"keldrin_core::db::search_repository::search_strategy"});
  const AppError locked =
      AppError::database("error returned from database: (code: 5) database is locked");
  // Far from any clock reading of other tests in this process.
  constexpr std::int64_t kStart = 4'000'000'000;
  search_strategy::report_unreadable(locked, kStart);
  search_strategy::report_unreadable(locked, kStart + 100);
  search_strategy::report_unreadable(locked, kStart + 599);
  const auto lines = [&] {
    return log.matching("tag search: the stored tag counts could not be read");
  };
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].message.find("error_class=database sqlite_code=5"), std::string::npos)
      << lines()[0].message;
  search_strategy::report_unreadable(AppError::io("disk"), kStart + 600);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[1].message.find("error_class=io sqlite_code=none suppressed_since_last_line=2"),
            std::string::npos)
      << lines()[1].message;
  EXPECT_EQ(lines()[1].level, "warning");
}

TEST(SearchStoredCounts, SqliteCodeIsReadOnlyFromTheEnginesOwnForm) {
  struct Case {
    std::string message;
    std::optional<std::int64_t> code;
  };
  const std::vector<Case> cases = {
      {"error returned from database: (code: 5) database is locked", 5},
      {"error returned from database: (code: -7) x", -7},
      {"error returned from database: (code: +19) x", 19},
      {"error returned from database: (code: ) x", std::nullopt},
      {"error returned from database: (code: -) x", std::nullopt},
      {"error returned from database: (code: 5 x", std::nullopt},
      {"error returned from database: (code: 99999999999999999999) x", std::nullopt},
      {"database is locked (code: 5)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_strategy::sqlite_code(AppError::database(c.message)), c.code) << c.message;
  }
  EXPECT_EQ(search_strategy::sqlite_code(
                AppError::validation("error returned from database: (code: 5) x")),
            std::nullopt);
}

// ---- Large id lists ----

TEST(SearchPatientUnpaged, EveryMatchIsAnsweredWhateverTheSizeOfTheIdLists) {
  testing::TempVault vault;
  constexpr int kChildren = 2100;  // a subtree larger than any placeholder list we write
  std::vector<std::string> children;
  {
    Connection c = vault.pool()->acquire();
    Transaction tx(c);
    c.execute("INSERT INTO tags (id, name, tag_type) VALUES ('t', 'T', 'patient')");
    insert_node(c, "big", kDiagnosticRoot, "patient");
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(fmt::format("big-{:04}", i));
      insert_node(c, children.back(), "big", "patient");
    }
    for (int i = 0; i < 1010; ++i) {
      insert_patient(c, pid(i), "Big", std::to_string(i), "1980-01-01");
      if (i >= 1000) continue;  // ten patients outside the subtree
      c.execute("INSERT INTO patient_taxonomy (patient_id, node_id) VALUES (?, ?)", pid(i),
                children[i]);
      c.execute("INSERT INTO patient_tags (patient_id, tag_id) VALUES (?, 't')", pid(i));
    }
    tx.commit();
  }
  const SearchRepository repository = repository_of(vault);
  SearchRequest in_subtree;
  in_subtree.patient_taxonomy_node_ids = {"big"};
  const PatientSearchResponse all = search(repository, in_subtree);
  ASSERT_EQ(all.patients.size(), 1000u);
  for (const PatientSearchResult& p : all.patients) {
    ASSERT_EQ(p.patient_tags.size(), 1u) << p.patient_id;  // loaded across several id chunks
    ASSERT_EQ(p.taxonomy_node_ids.size(), 1u) << p.patient_id;
  }
  SearchRequest excluded;
  excluded.patient_taxonomy_node_not_ids = children;
  const PatientSearchResponse rest = search(repository, excluded);
  EXPECT_EQ(rest.patients.size(), 10u);
  SearchRequest tags;
  for (int i = 0; i < 3000; ++i)
    tags.patient_tag_ids.push_back(i == 2999 ? "t" : fmt::format("none-{}", i));
  EXPECT_EQ(search(repository, tags).patients.size(), 1000u);
  tags.limit = 10;
  EXPECT_EQ(search(repository, tags).total_patients, 1000u);
}

}  // namespace
}  // namespace keldrin::db

namespace keldrin::db {
namespace {

// ---- Read strategies ----

// 600 patients, one in ten with a scan on many documents (a rare tag with many documents,
// where walking patients beats collecting the tag's documents), 200 in group g1.
void seed_strategy_practice(const testing::TempVault& vault) {
  Connection c = vault.pool()->acquire();
  Transaction tx(c);
  insert_node(c, "scan", kDocumentsRoot, "document");
  insert_node(c, "scan-3d", "scan", "document");
  c.execute("INSERT INTO access_groups (id, name) VALUES ('g1', 'One'), ('g2', 'Two')");
  const std::vector<std::string> lasts = {"Müller", "Muller", "Abel", "Zorn", "Ōta"};
  const std::vector<std::string> firsts = {"Anne", "anne", "Bob", "Zoë"};
  std::mt19937 random(7);
  for (int i = 0; i < 600; ++i) {
    // The tagged patients are the youngest: a walk by birth date meets them last.
    insert_patient(c, pid(i), lasts[random() % lasts.size()], firsts[random() % firsts.size()],
                   fmt::format("19{:02}-01-01", i % 10 == 4 ? 90 + random() % 10 : random() % 30));
    if (i % 3 == 0)
      c.execute("INSERT INTO patient_access_groups (patient_id, group_id) VALUES (?, 'g1')",
                pid(i));
    if (i % 10 != 4) {
      for (int d = 0; d < 2; ++d)
        insert_document(c, fmt::format("{}-u{}", pid(i), d), pid(i), "2023-01-01");
      continue;
    }
    for (int d = 0; d < 30; ++d) {
      const std::string doc = fmt::format("{}-{:02}", pid(i), d);
      insert_document(c, doc, pid(i), "2024-01-01");
      c.execute("UPDATE documents SET document_date = ? WHERE id = ?",
                fmt::format("2024-{:02}-{:02}", 1 + d % 12, 1 + i % 28), doc);
      c.execute("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, ?)", doc,
                std::string(d % 2 ? "scan" : "scan-3d"));
    }
  }
  tx.commit();
}

std::vector<std::vector<std::string>> all_pages(const SearchRepository& repository,
                                                SearchRequest request,
                                                std::uint64_t* first_total = nullptr) {
  std::vector<std::vector<std::string>> pages;
  for (int guard = 0; guard < 100; ++guard) {
    const PatientSearchResponse page = search(repository, request);
    if (guard == 0 && first_total) *first_total = page.total_patients;
    pages.push_back(ids_of(page));
    if (!page.next_cursor) break;
    request.cursor = page.next_cursor;
  }
  return pages;
}

void set_stored(const testing::TempVault& vault, bool on) {
  Connection c = vault.pool()->acquire();
  c.execute("UPDATE tag_stats_state SET valid = ? WHERE id = 1", on ? 1 : 0);
}

TEST(SearchStrategies, EveryStrategyPagesLikeTheCollectStatement) {
  testing::TempVault vault;
  seed_strategy_practice(vault);
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::vector<std::string>> groups;
    std::uint64_t walk_budget;
    const char* expected_log;
    bool every_page = true;  // else at least one page
  };
  const std::vector<Case> cases = {
      {"walk by first name", R"({"documentTaxonomyNodeIds":["scan"],"limit":7,"sort":"firstName"})",
       std::nullopt, 8192, "strategy=PatientWalk budget_switch=false"},
      {"walk by birth date, descending",
       R"({"documentTaxonomyExpr":{"kind":"tag","id":"scan"},"limit":7,"sort":"dob","sortDir":"desc"})",
       std::nullopt, 8192, "strategy=PatientWalk budget_switch=false"},
      {"walk by name key", R"({"documentTaxonomyNodeGroups":[["scan"]],"limit":5})", std::nullopt,
       8192, "strategy=PatientWalk budget_switch=false"},
      // Planned for 80 patients, the first chunk of 100 finds nobody tagged: the plain
      // statement reads the rest of the first page.
      {"walk that runs out of budget",
       R"({"documentTaxonomyNodeIds":["scan"],"limit":7,"sort":"dob"})", std::nullopt, 80,
       "strategy=PatientWalk budget_switch=true", false},
      {"scope of a small group",
       R"({"documentTaxonomyNodeIds":["scan"],"limit":4,"sort":"lastName"})",
       std::vector<std::string>{"g1"}, 8192, "strategy=ScopeDriven"},
      {"name filter reads plainly",
       R"({"documentTaxonomyNodeIds":["scan"],"limit":4,"patientName":"mul"})", std::nullopt, 8192,
       "strategy=Collect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRepository repository = repository_of(vault, c.groups);
    repository.walk_budget = c.walk_budget;
    set_stored(vault, false);
    std::uint64_t collect_total = 0;
    const auto collect = all_pages(repository, read(c.json), &collect_total);
    set_stored(vault, true);
    testing::LogCapture log({"keldrin_core::db::search_repository::search_strategy"});
    std::uint64_t stored_total = 0;
    const auto chosen = all_pages(repository, read(c.json), &stored_total);
    EXPECT_EQ(chosen, collect);
    EXPECT_EQ(stored_total, collect_total);
    EXPECT_GT(collect.size(), 2u);
    if (c.every_page) {
      EXPECT_EQ(log.matching(c.expected_log).size(), chosen.size()) << log.all_text();
    } else {
      EXPECT_GE(log.matching(c.expected_log).size(), 1u) << log.all_text();
      EXPECT_EQ(log.matching("strategy=PatientWalk").size(), chosen.size()) << log.all_text();
    }
    EXPECT_TRUE(log.matching("contradict").empty());
  }
}

TEST(SearchStrategies, ChunkConditionsAndThePlanRule) {
  const std::vector<SortKey> keys = {{"A", false}, {"B", true}};
  const std::vector<SqlArg> values = {std::string("a"), std::int64_t{2}};
  const KeysetCondition inclusive = search_strategy::chunk_condition(keys, values, true);
  EXPECT_EQ(inclusive.sql, "(A >= ? AND (A > ? OR (A = ? AND B <= ?)))");
  EXPECT_EQ(inclusive.args, (std::vector<SqlArg>{std::string("a"), std::string("a"),
                                                 std::string("a"), std::int64_t{2}}));
  EXPECT_EQ(search_strategy::chunk_condition(keys, values, false).sql,
            "(A >= ? AND (A > ? OR (A = ? AND B < ?)))");

  using search_strategy::SearchStrategy;
  search_strategy::StoredCounts stored;
  stored.kind = search_strategy::StoredCounts::Kind::Unscoped;
  stored.patients = 60;
  stored.documents = 1800;
  stored.node_documents = 1800;
  stored.patients_total = 600;
  struct Case {
    const char* sort;
    bool keys_complete;
    bool words;
    std::int64_t node_documents;
    SearchStrategy expected;
  };
  const std::vector<Case> cases = {
      {"firstName", false, false, 1800, SearchStrategy::PatientWalk},
      {"dob", false, false, 1800, SearchStrategy::PatientWalk},
      {"lastName", true, false, 1800, SearchStrategy::PatientWalk},
      {"lastName", false, false, 1800, SearchStrategy::Collect},
      {"phone", true, false, 1800, SearchStrategy::Collect},
      {"firstName", false, true, 1800, SearchStrategy::Collect},
      {"firstName", false, false, 90, SearchStrategy::Collect},  // the plain read costs little
      {"firstName", false, false, 0, SearchStrategy::Collect},
  };
  for (const Case& c : cases) {
    stored.node_documents = c.node_documents;
    search_strategy::StrategyInputs inputs;
    inputs.page_size = 7;
    inputs.sort = c.sort;
    inputs.stored = &stored;
    inputs.name_keys_complete = c.keys_complete;
    inputs.name_word_filter = c.words;
    EXPECT_EQ(search_strategy::pick(inputs, 8192, false), c.expected)
        << c.sort << " " << c.node_documents;
  }
  // The chunk covers 1.25 times the expected distance, within 32 to 8192 rows.
  search_strategy::StrategyInputs inputs;
  inputs.page_size = 7;
  inputs.sort = "firstName";
  inputs.stored = &stored;
  stored.node_documents = 1800;
  SearchRepository repository;
  EXPECT_EQ(search_strategy::plan(repository, inputs).chunk, 100u);  // ceil(1.25 * 8 * 600 / 60)
  stored.patients_total = 6'000'000;
  stored.patients = 1;
  EXPECT_EQ(search_strategy::pick(inputs, 8192, false),
            SearchStrategy::Collect);  // too far to walk
}

std::vector<std::vector<std::string>> all_document_pages(const SearchRepository& repository,
                                                         SearchRequest request,
                                                         std::uint64_t* first_total) {
  std::vector<std::vector<std::string>> pages;
  for (int guard = 0; guard < 400; ++guard) {
    const records::DocumentSearchResponse page =
        search_repository::search_documents(repository, request, kToday);
    if (guard == 0) *first_total = page.total_documents * 100000 + page.total_patients;
    std::vector<std::string> ids;
    for (const auto& d : page.documents) ids.push_back(d.document_id);
    pages.push_back(std::move(ids));
    if (!page.next_cursor) break;
    request.cursor = page.next_cursor;
  }
  return pages;
}

TEST(SearchStrategies, DocumentPagesOfEveryStrategyMatchTheCollectPages) {
  testing::TempVault vault;
  seed_strategy_practice(vault);
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::vector<std::string>> groups;
    const char* expected_log;
  };
  const std::vector<Case> cases = {
      // Later pages restart inside the cursor's patient: the first chunk is inclusive.
      {"patients walked by first name",
       R"({"documentTaxonomyNodeIds":["scan"],"limit":7,"sort":"firstName"})", std::nullopt,
       "strategy=PatientWalk"},
      {"documents walked by date",
       R"({"documentTaxonomyNodeIds":["scan"],"limit":9,"sort":"documentDate","sortDir":"desc"})",
       std::nullopt, "strategy=DateWalk"},
      {"scope of a small group",
       R"({"documentTaxonomyExpr":{"kind":"tag","id":"scan"},"limit":25})",
       std::vector<std::string>{"g1"}, "strategy=ScopeDriven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SearchRepository repository = repository_of(vault, c.groups);
    set_stored(vault, false);
    std::uint64_t collect_total = 0;
    const auto collect = all_document_pages(repository, read(c.json), &collect_total);
    set_stored(vault, true);
    testing::LogCapture log({"keldrin_core::db::search_repository::search_strategy"});
    std::uint64_t stored_total = 0;
    const auto chosen = all_document_pages(repository, read(c.json), &stored_total);
    EXPECT_EQ(chosen, collect);
    EXPECT_EQ(stored_total, collect_total);
    EXPECT_GT(collect.size(), 3u);
    EXPECT_EQ(log.matching(c.expected_log).size(), chosen.size()) << log.all_text();
    EXPECT_TRUE(log.matching("contradict").empty()) << log.all_text();
  }
}

}  // namespace
}  // namespace keldrin::db
