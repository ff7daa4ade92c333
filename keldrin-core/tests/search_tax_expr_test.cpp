// The taxonomy expression of a search request as it is read from a request body: `kind` may
// stand anywhere, a node holds nothing but its kind and its operand, and the first fault in
// reading order is the one reported.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_test_helpers.hpp"
#include "keldrin/core/records/search.hpp"

namespace keldrin::records {
namespace {

using apitest::read_body;
using apitest::read_refusal;

TaxExpr nested_nots(int count) {
  TaxExpr e = TaxExpr::tag("n");
  for (int i = 0; i < count; ++i) e = TaxExpr::negate(std::move(e));
  return e;
}

TEST(TaxExprJson, ReadsKindAnywhereAndEveryShape) {
  struct Case {
    const char* body;
    TaxExpr expected;
  };
  const std::vector<Case> cases = {
      {R"({"items":[{"id":"a","kind":"tag"}],"kind":"and"})", TaxExpr::all_of({TaxExpr::tag("a")})},
      {R"({"kind":"and","items":[{"kind":"tag","id":"a"}]})", TaxExpr::all_of({TaxExpr::tag("a")})},
      {R"({"kind":"or","items":[]})", TaxExpr::any_of({})},
      {R"({"item":{"kind":"tag","id":" x "},"kind":"not"})", TaxExpr::negate(TaxExpr::tag(" x "))},
      {R"(["not",["tag","n"]])", TaxExpr::negate(TaxExpr::tag("n"))},
      {R"(["or",[["tag","b"],{"kind":"tag","id":"a"}]])",
       TaxExpr::any_of({TaxExpr::tag("b"), TaxExpr::tag("a")})},
  };
  for (const Case& c : cases) EXPECT_EQ(read_body<TaxExpr>(c.body), c.expected) << c.body;
}

TEST(TaxExprJson, FaultsAreReportedInReadingOrder) {
  struct Case {
    const char* body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"Tag","id":"a"})",
       "unknown variant `Tag`, expected one of `tag`, `and`, `or`, `not`"},
      {R"({"kind":"not","item":null})",
       "invalid type: null, expected internally tagged enum TaxExpr"},
      {R"("tag")", "invalid type: string \"tag\", expected internally tagged enum TaxExpr"},
      {R"({"kind":"tag","id":"a","label":"x"})", "unknown field `label`, expected `id`"},
      {R"({"kind":"and","items":[],"item":{}})", "unknown field `item`, expected `items`"},
      {R"({"kind":"not","id":"a"})", "unknown field `id`, expected `item`"},
      {R"({"id":"a"})", "missing field `kind`"},
      {R"({"kind":"and"})", "missing field `items`"},
      {R"({"kind":"and","items":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"or","items":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":1,"id":"a"})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"kind":"tag","kind":"and"})", "duplicate field `kind`"},
      {R"({"kind":"tag","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"kind":"tag","id":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "missing field `kind`"},
      {R"(["tag"])", "invalid length 0, expected struct variant TaxExpr::Tag with 1 element"},
      {R"(["not"])", "invalid length 0, expected struct variant TaxExpr::Not with 1 element"},
      {R"(["or",[],[]])", "invalid length 2, expected 1 element in sequence"},
      // The first pass settles the kind before any content is interpreted ...
      {R"({"items":[{"kind":"bad"}],"label":1,"kind":"xor"})",
       "unknown variant `xor`, expected one of `tag`, `and`, `or`, `not`"},
      // ... and fails at once, before the rest of the text is looked at.
      {R"({"kind":"Tag","id":)",
       "unknown variant `Tag`, expected one of `tag`, `and`, `or`, `not`"},
      // A nested node is checked when its parent's content reaches it, items first to last.
      {R"({"kind":"and","items":[{"kind":"tag","id":"a","x":1},{"kind":"XOR"}]})",
       "unknown field `x`, expected `id`"},
      {R"({"kind":"and","items":[{"kind":"tag","id":"a"},{"kind":"XOR"}],"x":1})",
       "unknown variant `XOR`, expected one of `tag`, `and`, `or`, `not`"},
      // Content kept for the second pass must still be well-formed JSON.
      {R"({"kind":"tag","id":"a","x":[1,]})", "trailing comma"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_refusal<TaxExpr>(c.body), c.message) << c.body;
}

TEST(TaxExprJson, NestingStopsAtTheReadersLimit) {
  // Every "not" is one object: 126 of them over a leaf are 127 levels, one more is refused.
  EXPECT_EQ(read_body<TaxExpr>(json::to_json_text(nested_nots(126))), nested_nots(126));
  EXPECT_EQ(read_refusal<TaxExpr>(json::to_json_text(nested_nots(127))),
            "recursion limit exceeded");
}

TEST(TaxExprJson, WrittenWithKindFirstAndReadBackUnchanged) {
  const TaxExpr neither =
      TaxExpr::negate(TaxExpr::any_of({TaxExpr::tag("n1"), TaxExpr::tag("n2")}));
  EXPECT_EQ(json::to_json_text(neither),
            R"({"kind":"not","item":{"kind":"or","items":[{"kind":"tag","id":"n1"},)"
            R"({"kind":"tag","id":"n2"}]}})");
  const TaxExpr mixed =
      TaxExpr::all_of({TaxExpr::tag("z"), nested_nots(3), TaxExpr::any_of({}), TaxExpr::tag("a")});
  EXPECT_EQ(read_body<TaxExpr>(json::to_json_text(mixed)), mixed);
  EXPECT_EQ(json::from_json_text<TaxExpr>(json::to_json_text(mixed)), mixed);
}

TEST(TaxExprJson, InsideASearchRequestNullMeansNoExpression) {
  const auto request = read_body<SearchRequest>(
      R"({"patientTaxonomyExpr":null,"documentTaxonomyExpr":{"items":[],"kind":"or"}})");
  EXPECT_FALSE(request.patient_taxonomy_expr.has_value());
  EXPECT_EQ(request.document_taxonomy_expr, TaxExpr::any_of({}));
  EXPECT_EQ(read_refusal<SearchRequest>(R"({"documentTaxonomyExpr":{"kind":"not","item":null}})"),
            "invalid type: null, expected internally tagged enum TaxExpr");
}

}  // namespace
}  // namespace keldrin::records
