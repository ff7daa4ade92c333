// The search request as it travels (its one JSON reader and writer) and the checks it
// passes before a search reads anything.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_checks.hpp"
#include "keldrin/core/util/record.hpp"
#include "outcome.hpp"

namespace keldrin::db::search_page {
namespace {

using records::SearchRequest;
using records::TaxExpr;
using std::chrono::year_month_day;
using testing::outcome;

SearchRequest read(const std::string& text) { return json::from_json_text<SearchRequest>(text); }

TEST(SearchRequestJson, EmptyObjectIsTheDefaultRequestAndWritesEveryKeyButAbsentWords) {
  const SearchRequest empty = read("{}");
  EXPECT_EQ(empty, SearchRequest{});
  const std::string written = json::to_json_text(empty);
  EXPECT_EQ(written.find("patientNameWords"), std::string::npos);
  EXPECT_EQ(written.substr(0, 40), R"({"patientName":null,"dob":null,"dobFrom")");
  EXPECT_NE(written.find(R"("sortDir":null,"documentTaxonomyPerPatient":false})"),
            std::string::npos);
  EXPECT_NE(written.find(R"("patientTaxonomyExpr":null)"), std::string::npos);

  SearchRequest words;
  words.patient_name_words = std::vector<std::string>{};
  EXPECT_NE(json::to_json_text(words).find(R"({"patientName":null,"patientNameWords":[],"dob")"),
            std::string::npos);
}

TEST(SearchRequestJson, EveryFieldSurvivesItsOwnWriterAndReader) {
  SearchRequest full;
  full.patient_name = "Müller";
  full.patient_name_words = std::vector<std::string>{"anne", "marie"};
  full.dob = "1980-01-01";
  full.dob_from = "1970-01-01";
  full.dob_to = "1990-12-31";
  full.age_min = 3;
  full.age_max = 99;
  full.phone = "555";
  full.email = "a@b";
  full.patient_created_from = "2020";
  full.patient_created_to = "2030";
  full.patient_tag_ids = {"t1"};
  full.document_type_tag_ids = {"t2", "t3"};
  full.document_type_tag_groups = {{"t4", "t5"}, {}};
  full.patient_taxonomy_node_ids = {"n1"};
  full.document_taxonomy_node_ids = {"n2"};
  full.patient_taxonomy_node_groups = {{"n3"}};
  full.document_taxonomy_node_groups = {{"n4", "n5"}};
  full.patient_taxonomy_node_not_ids = {"n6"};
  full.document_taxonomy_node_not_ids = {"n7"};
  full.patient_taxonomy_expr =
      TaxExpr::all_of({TaxExpr::tag("a"), TaxExpr::negate(TaxExpr::any_of({TaxExpr::tag("b")}))});
  full.document_taxonomy_expr = TaxExpr::tag("c");
  full.custom_field_filters = {{"f1", "x"}};
  full.time_category_id = "k";
  full.time_bef_aft = true;
  full.time_range_low = -4;
  full.time_range_high = 9;
  full.date_from = "2024-01-01";
  full.date_to = "2024-12-31";
  full.cursor = "abc";
  full.limit = 50;
  full.sort = "cf:f1";
  full.sort_dir = records::SortDir::Desc;
  full.document_taxonomy_per_patient = true;
  const std::string text = json::to_json_text(full);
  EXPECT_EQ(read(text), full) << text;
  EXPECT_NE(
      text.find(
          R"("patientTaxonomyExpr":{"kind":"and","items":[{"kind":"tag","id":"a"},{"kind":"not","item":)"
          R"({"kind":"or","items":[{"kind":"tag","id":"b"}]}}]})"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("customFieldFilters":[{"fieldId":"f1","value":"x"}])"), std::string::npos);
  // null is an absent optional; a null sort direction is ascending.
  EXPECT_EQ(read(R"({"sortDir":null,"limit":null,"patientTaxonomyExpr":null})"), SearchRequest{});
}

TEST(SearchRequestJson, MalformedRequestsAreRefusedByTheReader) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {R"({"patientname":"x"})", "unknown field `patientname`"},
      {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
      {R"({"sortDir":"ASC"})", "unknown variant"},
      {R"({"limit":-1})", "invalid value"},
      {R"({"patientTagIds":"t1"})", "invalid type"},
      {R"({"customFieldFilters":[{"fieldId":"f"}]})", "missing field `value`"},
      {R"({"customFieldFilters":[{"fieldId":"f","value":"v","value":"w"}]})",
       "duplicate field `value`"},
      {R"({"documentTaxonomyExpr":{"kind":"xor","items":[]}})", "unknown variant `xor`"},
      {R"({"documentTaxonomyExpr":{"kind":"tag"}})", "missing field `id`"},
      {R"({"documentTaxonomyExpr":{"kind":"tag","id":"a","items":[]}})", "unknown field `items`"},
      {R"({"documentTaxonomyExpr":{"kind":"not","items":[]}})", "unknown field `items`"},
      {R"({"documentTaxonomyExpr":{"id":"a"}})", "missing field `kind`"},
      {R"({"documentTaxonomyExpr":{"kind":"and","items":[{"kind":"tag","id":1}]}})",
       "invalid type"},
  };
  for (const Case& c : cases) {
    const std::string result = outcome([&] { read(c.json); });
    EXPECT_EQ(result.rfind("ValidationError: ", 0), 0u) << c.json << " -> " << result;
    EXPECT_NE(result.find(c.message_part), std::string::npos) << c.json << " -> " << result;
  }
  // A node holds its kind and its operand only: any other key beside them is refused, so
  // that a misspelt operand never silently widens a search.
  EXPECT_EQ(outcome([&] { read(R"({"documentTaxonomyExpr":{"kind":"tag","id":"a","note":1}})"); }),
            "ValidationError: unknown field `note`, expected `id` at line 1 column 53");
}

TEST(SearchResponseJson, EmptyAnswersWriteEveryKeyInOrderWithANullCursor) {
  EXPECT_EQ(
      json::to_json_text(records::PatientSearchResponse{}),
      R"({"patients":[],"totalPatients":0,"staleTaxonomyNodeIds":[],"nextCursor":null,"truncated":false})");
  EXPECT_EQ(json::to_json_text(records::DocumentSearchResponse{}),
            R"({"documents":[],"totalPatients":0,"totalDocuments":0,"staleTaxonomyNodeIds":[],)"
            R"("nextCursor":null,"truncated":false})");
}

TEST(SearchResponseJson, FullAnswersSurviveTheirOwnWriterAndReader) {
  const records::Tag tag{"t1", "Ortho", "patient", "2026-01-02T03:04:05Z"};

  records::PatientSearchResponse patients;
  records::PatientSearchResult first;
  first.patient_id = "p1";
  first.last_name = "Đorđević";
  first.first_name = "Ana \"Quote\"";
  first.date_of_birth = "1980-02-29";
  first.document_count = 7;
  first.last_updated = "2026-05-06T07:08:09Z";
  first.patient_tags = {tag};
  first.taxonomy_node_ids = {"n1", "n2"};
  first.phone = "+49 30 1234";
  first.custom_field_values = {{"cf_a", "x"}, {"cf_b", ""}};
  records::PatientSearchResult second = first;
  second.patient_id = "p2";
  second.phone.reset();
  second.patient_tags.clear();
  patients.patients = {first, second};
  patients.total_patients = std::numeric_limits<std::uint64_t>::max();
  patients.stale_taxonomy_node_ids = {"gone"};
  patients.next_cursor = "Y3Vyc29y";
  patients.truncated = true;

  records::DocumentSearchResponse documents;
  records::DocumentSearchResult document;
  document.document_id = "d1";
  document.patient_id = "p1";
  document.patient_last_name = "Muster";
  document.patient_first_name = "Max";
  document.original_filename = "scan 1.jpg";
  document.stored_filename = "d1.jpg";
  document.file_type = "image";
  document.document_date = "2026-01-01";
  document.import_date = "2026-01-02T00:00:00Z";
  document.updated_at = "2026-01-03T00:00:00Z";
  document.thumbnail_filename = "d1_thumb.jpg";
  document.document_tags = {tag};
  document.taxonomy_node_ids = {"n3"};
  document.patient_date_of_birth = "1970-01-01";
  document.patient_phone = "0";
  document.patient_custom_field_values = {{"cf_a", "y"}};
  documents.documents = {document, document};
  documents.documents[1].document_id = "d2";
  documents.documents[1].thumbnail_filename.reset();
  documents.total_patients = 1;
  documents.total_documents = 9'007'199'254'740'993ULL;  // beyond a double's exact integers
  documents.stale_taxonomy_node_ids = {"a", "b"};
  documents.next_cursor = "next";
  documents.truncated = true;

  const std::string patient_text = json::to_json_text(patients);
  EXPECT_EQ(json::from_json_text<records::PatientSearchResponse>(patient_text), patients)
      << patient_text;
  EXPECT_NE(
      patient_text.find(R"("totalPatients":18446744073709551615,"staleTaxonomyNodeIds":["gone"],)"
                        R"("nextCursor":"Y3Vyc29y","truncated":true})"),
      std::string::npos)
      << patient_text;
  const std::string document_text = json::to_json_text(documents);
  EXPECT_EQ(json::from_json_text<records::DocumentSearchResponse>(document_text), documents)
      << document_text;
  EXPECT_NE(document_text.find(R"("totalPatients":1,"totalDocuments":9007199254740993,)"),
            std::string::npos)
      << document_text;

  // The unpaged and last pages carry no cursor; it reads back as absent, not as "".
  documents.next_cursor.reset();
  documents.truncated = false;
  EXPECT_EQ(json::from_json_text<records::DocumentSearchResponse>(json::to_json_text(documents)),
            documents);
}

TEST(SearchResponseJson, MalformedAnswersAreRefused) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {R"({"patients":[],"totalPatients":0,"staleTaxonomyNodeIds":[],"nextCursor":null})",
       "missing field `truncated`"},
      {R"({"patients":[],"totalPatients":-1,"staleTaxonomyNodeIds":[],"nextCursor":null,"truncated":false})",
       "invalid value"},
      {R"({"patients":{},"totalPatients":0,"staleTaxonomyNodeIds":[],"nextCursor":null,"truncated":false})",
       "invalid type"},
      {R"({"patients":[{"patientId":"p"}],"totalPatients":0,"staleTaxonomyNodeIds":[],"truncated":false})",
       "missing field `lastName`"},
      {R"({"patients":[],"patients":[],"totalPatients":0,"staleTaxonomyNodeIds":[],"truncated":false})",
       "duplicate field `patients`"},
  };
  for (const Case& c : cases) {
    const std::string result =
        outcome([&] { json::from_json_text<records::PatientSearchResponse>(c.json); });
    EXPECT_EQ(result.rfind("ValidationError: ", 0), 0u) << c.json << " -> " << result;
    EXPECT_NE(result.find(c.message_part), std::string::npos) << c.json << " -> " << result;
  }
  const std::string missing_documents = outcome([&] {
    json::from_json_text<records::DocumentSearchResponse>(
        R"({"documents":[],"totalPatients":0,"staleTaxonomyNodeIds":[],"nextCursor":null,"truncated":false})");
  });
  EXPECT_NE(missing_documents.find("missing field `totalDocuments`"), std::string::npos)
      << missing_documents;
}

TEST(SearchRights, EachRightGuardsItsFiltersAndSorts) {
  const SearchRights none{};
  const SearchRights all{true, true, true};
  struct Case {
    const char* json;
    SearchRights rights;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"{}", none, "ok"},
      {R"({"phone":"  "})", none, "ok"},
      {R"({"email":"a"})", none,
       "AuthorizationError: This account may not search by patient contact details."},
      {R"({"phone":"5"})",
       {false, true, true},
       "AuthorizationError: This account may not search by patient contact details."},
      {R"({"dob":"   "})", none, "ok"},
      {R"({"dobFrom":"   "})", none,
       "AuthorizationError: This account may not search by patient birth date."},
      {R"({"ageMax":0})", none,
       "AuthorizationError: This account may not search by patient birth date."},
      {R"({"customFieldFilters":[{"fieldId":"f","value":" "}]})", none, "ok"},
      {R"({"customFieldFilters":[{"fieldId":"f","value":"x"}]})", none,
       "AuthorizationError: This account may not search by custom-field values."},
      {R"({"sort":"cf:"})", none,
       "AuthorizationError: This account may not sort by custom-field values."},
      {R"({"sort":"cf"})", none, "ok"},
      {R"({"sort":"dob"})", none,
       "AuthorizationError: This account may not sort by patient birth date."},
      {R"({"sort":"phone"})", none,
       "AuthorizationError: This account may not sort by patient contact details."},
      {R"({"sort":"email"})", none, "ok"},
      {R"({"sort":"phone","dob":"1980-01-01","customFieldFilters":[{"fieldId":"f","value":"x"}]})",
       all, "ok"},
      // The first failing step is the one reported.
      {R"({"sort":"dob","phone":"1"})", none,
       "AuthorizationError: This account may not search by patient contact details."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { check_search_rights(c.rights, read(c.json)); }), c.expected) << c.json;
  }
}

TEST(SearchRights, RedactionTakesOutWhatEachRightGuardsAndNothingElse) {
  records::PatientSearchResponse full;
  full.total_patients = 2;
  for (const char* id : {"p1", "p2"}) {
    records::PatientSearchResult row;
    row.patient_id = id;
    row.last_name = "Lane";
    row.date_of_birth = "1980-02-03";
    row.phone = "555-0100";
    row.custom_field_values = {{"f1", "blue"}};
    full.patients.push_back(row);
  }
  struct Case {
    SearchRights rights;
    bool phone_kept;
    bool values_kept;
  };
  const std::vector<Case> cases = {
      {{true, true, true}, true, true},      {{false, true, true}, false, true},
      {{true, true, false}, true, false},    {{true, false, true}, true, true},
      {{false, false, false}, false, false},
  };
  for (const Case& c : cases) {
    records::PatientSearchResponse response = full;
    redact_search_results(response, c.rights);
    ASSERT_EQ(response.patients.size(), 2u);
    EXPECT_EQ(response.total_patients, 2u);
    for (const records::PatientSearchResult& row : response.patients) {
      EXPECT_EQ(row.phone.has_value(), c.phone_kept);
      EXPECT_EQ(row.custom_field_values.empty(), !c.values_kept);
      EXPECT_EQ(row.date_of_birth, "1980-02-03");
      EXPECT_EQ(row.last_name, "Lane");
    }
  }
}

TEST(SearchAgeFilter, BoundsAndRefusals) {
  using namespace std::chrono;
  const year_month_day leap_day{year{2024}, February, day{29}};
  struct Case {
    const char* json;
    const char* expected;  // outcome, or the four bounds joined by "|"
  };
  const auto bounds_text = [](const BirthDateBounds& b) {
    return b.dob_from.value_or("-") + "|" + b.dob_before.value_or("-") + "|" +
           b.age_from.value_or("-") + "|" + b.age_before.value_or("-");
  };
  const std::vector<Case> cases = {
      {"{}", "-|-|-|-"},
      {R"({"dobFrom":"1980-03-14T08:30:00Z"})", "1980-03-14|-|-|-"},
      {R"({"dobFrom":" 1980-3-4 "})", "1980-03-04|-|-|-"},
      {R"({"dobFrom":"2000-01-05","dobTo":"2000-01-05"})", "2000-01-05|2000-01-06|-|-"},
      {R"({"dobTo":"1999-12-31"})", "-|2000-01-01|-|-"},
      {R"({"dobFrom":"  "})", "-|-|-|-"},
      {R"({"ageMin":1})", "-|-|-|2023-03-01"},
      {R"({"ageMax":0})", "-|-|2023-03-01|-"},
      {R"({"ageMin":150,"ageMax":150})", "-|-|1873-03-01|1874-03-01"},
      {R"({"dobFrom":"1799-12-31"})",
       "ValidationError: A date-of-birth filter is not a usable date. Use the YYYY-MM-DD form."},
      {R"({"dobTo":"3000-01-01"})",
       "ValidationError: A date-of-birth filter is not a usable date. Use the YYYY-MM-DD form."},
      {R"({"dobTo":"1980-02-30"})",
       "ValidationError: A date-of-birth filter is not a usable date. Use the YYYY-MM-DD form."},
      {R"({"dobFrom":"14.03.1980"})",
       "ValidationError: A date-of-birth filter is not a usable date. Use the YYYY-MM-DD form."},
      {R"({"dobFrom":"2000-01-06","dobTo":"2000-01-05"})",
       "ValidationError: The date-of-birth range starts after it ends."},
      {R"({"ageMin":151})",
       "ValidationError: An age filter must be a whole number of years between 0 and 150."},
      {R"({"ageMax":151,"ageMin":200})",
       "ValidationError: An age filter must be a whole number of years between 0 and 150."},
      {R"({"ageMin":20,"ageMax":10})",
       "ValidationError: The age range starts above where it ends."},
  };
  for (const Case& c : cases) {
    std::string got;
    const std::string result =
        outcome([&] { got = bounds_text(check_age_filter(read(c.json), leap_day)); });
    EXPECT_EQ(result == "ok" ? got : result, c.expected) << c.json;
  }
}

TaxExpr nested_nots(int count) {
  TaxExpr e = TaxExpr::tag("n");
  for (int i = 0; i < count; ++i) e = TaxExpr::negate(std::move(e));
  return e;
}

TaxExpr or_of_tags(int count) {
  std::vector<TaxExpr> items;
  for (int i = 0; i < count; ++i) items.push_back(TaxExpr::tag("t" + std::to_string(i)));
  return TaxExpr::any_of(std::move(items));
}

TEST(SearchTagExpressions, LimitsAndConflicts) {
  struct Case {
    const char* name;
    SearchRequest request;
    const char* expected;
  };
  const auto with = [](auto&& fill) {
    SearchRequest r;
    fill(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"seven nots", with([](SearchRequest& r) { r.patient_taxonomy_expr = nested_nots(7); }),
       "ok"},
      {"eight nots", with([](SearchRequest& r) { r.document_taxonomy_expr = nested_nots(8); }),
       "ValidationError: A tag expression may not nest more than 8 levels deep."},
      {"64 tags", with([](SearchRequest& r) { r.patient_taxonomy_expr = or_of_tags(64); }), "ok"},
      {"65 tags", with([](SearchRequest& r) { r.patient_taxonomy_expr = or_of_tags(65); }),
       "ValidationError: A tag expression may not use more than 64 tags."},
      {"40 tags per tree", with([](SearchRequest& r) {
         r.patient_taxonomy_expr = or_of_tags(40);
         r.document_taxonomy_expr = or_of_tags(40);
       }),
       "ok"},
      {"empty and", with([](SearchRequest& r) { r.patient_taxonomy_expr = TaxExpr::all_of({}); }),
       "ValidationError: A tag expression has an AND or OR with nothing in it."},
      {"blank tag", with([](SearchRequest& r) { r.document_taxonomy_expr = TaxExpr::tag(" "); }),
       "ValidationError: A tag expression has an empty tag."},
      {"expression beside an empty group", with([](SearchRequest& r) {
         r.patient_taxonomy_expr = TaxExpr::tag("a");
         r.patient_taxonomy_node_groups = {{}};
       }),
       "ok"},
      {"expression beside a group", with([](SearchRequest& r) {
         r.patient_taxonomy_expr = TaxExpr::tag("a");
         r.patient_taxonomy_node_groups = {{"b"}};
       }),
       "ValidationError: A search may carry a tag expression or the legacy tag lists for one tag "
       "tree, not both."},
      {"expression beside the other tree's list", with([](SearchRequest& r) {
         r.patient_taxonomy_expr = TaxExpr::tag("a");
         r.document_taxonomy_node_ids = {"b"};
       }),
       "ok"},
      {"document expression beside NOT ids", with([](SearchRequest& r) {
         r.document_taxonomy_expr = TaxExpr::tag("a");
         r.document_taxonomy_node_not_ids = {"b"};
       }),
       "ValidationError: A search may carry a tag expression or the legacy tag lists for one tag "
       "tree, not both."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { check_tag_expressions(c.request); }), c.expected) << c.name;
  }
}

TEST(SearchConditions, NameConditionEscapesAndAccessGroupConditionCountsIds) {
  std::vector<std::string> conditions;
  std::vector<std::string> binds;
  SearchRequest request;
  request.patient_name = " \t ";
  push_name_condition(request, "p.name_key", conditions, binds);
  EXPECT_TRUE(conditions.empty());
  request.patient_name = "  O’Brien 5%_\\ ";
  push_name_condition(request, "p.name_key", conditions, binds);
  ASSERT_EQ(conditions.size(), 1u);
  EXPECT_EQ(conditions[0], "(p.name_key IS NULL OR p.name_key LIKE ? ESCAPE '\\')");
  EXPECT_EQ(binds, std::vector<std::string>{"%o'brien 5\\%\\_\\\\%"});

  EXPECT_EQ(access_group_condition("p.id", 2),
            "p.id IN (SELECT patient_id FROM patient_access_groups WHERE group_id IN (?, ?))");
  EXPECT_EQ(access_group_condition("p.id", 0), "0");
}

}  // namespace
}  // namespace keldrin::db::search_page
