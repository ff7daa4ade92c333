#include "keldrin/core/records/search.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin {
namespace records {
namespace {

// The description is written against a private subclass, so that the generic record codec
// compiles here, once, while the header only declares the request's codec.
struct DescribedSearchRequest : SearchRequest {};

template <class M>
constexpr M DescribedSearchRequest::*field(M SearchRequest::*member) {
  return member;
}

// In the positional form the name and the date range have no default, so an array holds
// every position up to `dateTo` (null for none); every other key is defaulted (an optional
// one to no value) and may be left off.
KELDRIN_JSON_RECORD(
    DescribedSearchRequest, "SearchRequest", refuse_unknown(),
    opt("patientName", field(&SearchRequest::patient_name)).no_array_default(),
    def_skip("patientNameWords", field(&SearchRequest::patient_name_words)),
    def("dob", field(&SearchRequest::dob)), def("dobFrom", field(&SearchRequest::dob_from)),
    def("dobTo", field(&SearchRequest::dob_to)), def("ageMin", field(&SearchRequest::age_min)),
    def("ageMax", field(&SearchRequest::age_max)), def("phone", field(&SearchRequest::phone)),
    def("email", field(&SearchRequest::email)),
    def("patientCreatedFrom", field(&SearchRequest::patient_created_from)),
    def("patientCreatedTo", field(&SearchRequest::patient_created_to)),
    def("patientTagIds", field(&SearchRequest::patient_tag_ids)),
    def("documentTypeTagIds", field(&SearchRequest::document_type_tag_ids)),
    def("documentTypeTagGroups", field(&SearchRequest::document_type_tag_groups)),
    def("patientTaxonomyNodeIds", field(&SearchRequest::patient_taxonomy_node_ids)),
    def("documentTaxonomyNodeIds", field(&SearchRequest::document_taxonomy_node_ids)),
    def("patientTaxonomyNodeGroups", field(&SearchRequest::patient_taxonomy_node_groups)),
    def("documentTaxonomyNodeGroups", field(&SearchRequest::document_taxonomy_node_groups)),
    def("patientTaxonomyNodeNotIds", field(&SearchRequest::patient_taxonomy_node_not_ids)),
    def("documentTaxonomyNodeNotIds", field(&SearchRequest::document_taxonomy_node_not_ids)),
    def("patientTaxonomyExpr", field(&SearchRequest::patient_taxonomy_expr)),
    def("documentTaxonomyExpr", field(&SearchRequest::document_taxonomy_expr)),
    def("customFieldFilters", field(&SearchRequest::custom_field_filters)),
    def("timeCategoryId", field(&SearchRequest::time_category_id)),
    def("timeBefAft", field(&SearchRequest::time_bef_aft)),
    def("timeRangeLow", field(&SearchRequest::time_range_low)),
    def("timeRangeHigh", field(&SearchRequest::time_range_high)),
    opt("dateFrom", field(&SearchRequest::date_from)).no_array_default(),
    opt("dateTo", field(&SearchRequest::date_to)).no_array_default(),
    def("cursor", field(&SearchRequest::cursor)), def("limit", field(&SearchRequest::limit)),
    def("sort", field(&SearchRequest::sort)), def("sortDir", field(&SearchRequest::sort_dir)),
    def("documentTaxonomyPerPatient", field(&SearchRequest::document_taxonomy_per_patient)))

struct DescribedDocumentResult : DocumentSearchResult {};

template <class M>
constexpr M DescribedDocumentResult::*doc(M DocumentSearchResult::*member) {
  return member;
}

KELDRIN_JSON_RECORD(DescribedDocumentResult, "DocumentSearchResult",
                    req("documentId", doc(&DocumentSearchResult::document_id)),
                    req("patientId", doc(&DocumentSearchResult::patient_id)),
                    req("patientLastName", doc(&DocumentSearchResult::patient_last_name)),
                    req("patientFirstName", doc(&DocumentSearchResult::patient_first_name)),
                    req("originalFilename", doc(&DocumentSearchResult::original_filename)),
                    req("storedFilename", doc(&DocumentSearchResult::stored_filename)),
                    req("fileType", doc(&DocumentSearchResult::file_type)),
                    req("documentDate", doc(&DocumentSearchResult::document_date)),
                    req("importDate", doc(&DocumentSearchResult::import_date)),
                    req("updatedAt", doc(&DocumentSearchResult::updated_at)),
                    opt("thumbnailFilename", doc(&DocumentSearchResult::thumbnail_filename)),
                    req("documentTags", doc(&DocumentSearchResult::document_tags)),
                    req("taxonomyNodeIds", doc(&DocumentSearchResult::taxonomy_node_ids)),
                    req("patientDateOfBirth", doc(&DocumentSearchResult::patient_date_of_birth)),
                    opt("patientPhone", doc(&DocumentSearchResult::patient_phone)),
                    req("patientCustomFieldValues",
                        doc(&DocumentSearchResult::patient_custom_field_values)))

constexpr std::array<std::string_view, 4> kKindTexts = {"tag", "and", "or", "not"};
constexpr std::array<std::string_view, 4> kVariantNames = {"Tag", "And", "Or", "Not"};

// The key that carries a kind's operand.
std::string_view operand_key(TaxExpr::Kind kind) {
  switch (kind) {
    case TaxExpr::Kind::Tag:
      return "id";
    case TaxExpr::Kind::And:
    case TaxExpr::Kind::Or:
      return "items";
    case TaxExpr::Kind::Not:
      return "item";
  }
  return "id";
}

std::optional<TaxExpr::Kind> kind_named(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (text == kKindTexts[i]) return static_cast<TaxExpr::Kind>(i);
  }
  return std::nullopt;
}

[[noreturn]] void fail_unknown_kind(std::string_view text, json::Position where) {
  json::fail_unknown_variant(text, where, std::span<const std::string_view>(kKindTexts));
}

// While a node is read, the pull reader (when there is one) keeps the place being read, so
// that a request body's failure names it ("documentTaxonomyExpr.items[1].kind: …"). A
// failure leaves the place where it was raised, so the steps back out are taken only after a
// part was read well.
std::size_t step_key(json::Reader* r, std::string_view key) {
  return r != nullptr ? r->step_into_key(key) : 0;
}
std::size_t step_index(json::Reader* r, std::size_t index) {
  return r != nullptr ? r->step_into_index(index) : 0;
}
void step_out(json::Reader* r, std::size_t mark) {
  if (r != nullptr) r->step_out(mark);
}

// The kind from a node's `kind` value held as a tree (nested nodes).
TaxExpr::Kind kind_of(const json::Value& v) {
  if (v.type() != json::Type::String) json::fail_invalid_type(v, "variant identifier");
  const auto kind = kind_named(v.as_string());
  if (!kind) fail_unknown_kind(v.as_string(), v.position);
  return *kind;
}

// A node is read in two passes, because `kind` may stand after the content it decides on:
// the first pass finds the kind and keeps every other key with its value as plain JSON, the
// second reads what was kept as the content of that kind, in the order it was given. The
// first fault met in this order is the one reported.
struct KeptMember {
  std::string key;
  json::Position key_position;
  const json::Value* value;
};

TaxExpr read_node(const json::Value& v, json::Reader* r);

TaxExpr content_from(TaxExpr::Kind kind, const json::Value& value, json::Reader* r) {
  TaxExpr out;
  out.kind = kind;
  switch (kind) {
    case TaxExpr::Kind::Tag:
      out.id = json::Codec<std::string>::read(value);
      break;
    case TaxExpr::Kind::And:
    case TaxExpr::Kind::Or:
      if (value.type() != json::Type::Array) json::fail_invalid_type(value, "a sequence");
      out.items.reserve(value.items().size());
      for (std::size_t i = 0; i < value.items().size(); ++i) {
        const std::size_t mark = step_index(r, i);
        out.items.push_back(read_node(value.items()[i], r));
        step_out(r, mark);
      }
      break;
    case TaxExpr::Kind::Not:
      out.items.push_back(read_node(value, r));
      break;
  }
  return out;
}

// Second pass, object form: only the kind's own content key belongs to the node.
TaxExpr object_content(TaxExpr::Kind kind, const std::vector<KeptMember>& kept, json::Position end,
                       json::Reader* r) {
  const std::string_view own = operand_key(kind);
  std::optional<TaxExpr> out;
  for (const KeptMember& m : kept) {
    if (m.key != own) {
      step_key(r, m.key);
      json::fail("unknown field `" + m.key + "`, expected `" + std::string(own) + "`",
                 m.key_position);
    }
    if (out) json::fail("duplicate field `" + std::string(own) + "`", m.key_position);
    const std::size_t mark = step_key(r, own);
    out = content_from(kind, *m.value, r);
    step_out(r, mark);
  }
  if (!out) json::fail("missing field `" + std::string(own) + "`", end);
  return std::move(*out);
}

// Second pass, array form: exactly one element, the content itself, follows the kind.
TaxExpr array_content(TaxExpr::Kind kind, std::span<const json::Value> rest, json::Position end,
                      json::Reader* r) {
  if (rest.empty()) {
    json::fail("invalid length 0, expected struct variant TaxExpr::" +
                   std::string(kVariantNames[static_cast<std::size_t>(kind)]) + " with 1 element",
               end);
  }
  if (rest.size() > 1) {
    json::fail("invalid length " + std::to_string(rest.size()) + ", expected 1 element in sequence",
               end);
  }
  const std::size_t mark = step_index(r, 1);
  TaxExpr out = content_from(kind, rest.front(), r);
  step_out(r, mark);
  return out;
}

// A node held as a tree (an element of `items`, the `item` of a "not").
TaxExpr read_node(const json::Value& v, json::Reader* r) {
  if (v.type() == json::Type::Array) {
    const auto& items = v.items();
    if (items.empty()) json::fail("missing field `kind`", v.end_position);
    const std::size_t mark = step_index(r, 0);
    const TaxExpr::Kind kind = kind_of(items.front());
    step_out(r, mark);
    return array_content(kind, std::span<const json::Value>(items).subspan(1), v.end_position, r);
  }
  if (v.type() != json::Type::Object) {
    json::fail_invalid_type(v, "internally tagged enum TaxExpr");
  }
  std::optional<TaxExpr::Kind> kind;
  std::vector<KeptMember> kept;
  for (const json::Member& m : v.members()) {
    if (m.key == "kind") {
      if (kind) json::fail("duplicate field `kind`", m.key_position);
      const std::size_t mark = step_key(r, "kind");
      kind = kind_of(m.value);
      step_out(r, mark);
    } else {
      kept.push_back({m.key, m.key_position, &m.value});
    }
  }
  if (!kind) json::fail("missing field `kind`", v.end_position);
  return object_content(*kind, kept, v.end_position, r);
}

// The kind at the pull reader's position: a string naming one of the four kinds.
TaxExpr::Kind pull_kind(json::Reader& r) {
  if (r.peek() != '"') r.fail_invalid_type("variant identifier");
  const std::string_view text = r.read_string();
  const auto kind = kind_named(text);
  if (!kind) fail_unknown_kind(text, r.position_consumed());
  return *kind;
}

// A node read from the text. The first pass runs on the text, so that a fault of `kind` is
// reported before anything after it is looked at; the content is kept as trees for the
// second pass.
TaxExpr pull_node(json::Reader& r) {
  const int c = r.peek();
  if (c == '[') {
    r.enter();
    bool first = true;
    if (!r.next_element(first)) {
      r.end_array();
      r.fail_consumed("missing field `kind`");
    }
    std::size_t mark = r.step_into_index(0);
    const TaxExpr::Kind kind = pull_kind(r);
    r.step_out(mark);
    std::vector<json::Value> rest;
    while (r.next_element(first)) {
      mark = r.step_into_index(rest.size() + 1);
      rest.push_back(r.read_tree(true));
      r.step_out(mark);
    }
    r.end_array();
    TaxExpr out = array_content(kind, rest, r.position_consumed(), &r);
    r.leave();
    return out;
  }
  if (c != '{') r.fail_invalid_type("internally tagged enum TaxExpr");
  r.enter();
  std::optional<TaxExpr::Kind> kind;
  std::vector<json::Member> kept_values;
  bool first = true;
  while (r.next_key(first)) {
    std::string key(r.read_string());
    const json::Position key_at = r.position_consumed();
    if (key == "kind") {
      if (kind) r.fail_consumed("duplicate field `kind`");
      r.read_colon();
      const std::size_t mark = r.step_into_key(key);
      kind = pull_kind(r);
      r.step_out(mark);
      continue;
    }
    r.read_colon();
    const std::size_t mark = r.step_into_key(key);
    json::Value value = r.read_tree(true);
    r.step_out(mark);
    kept_values.push_back({std::move(key), std::move(value), key_at});
  }
  r.end_object();
  if (!kind) r.fail_consumed("missing field `kind`");
  std::vector<KeptMember> kept;
  kept.reserve(kept_values.size());
  for (const json::Member& m : kept_values) kept.push_back({m.key, m.key_position, &m.value});
  TaxExpr out = object_content(*kind, kept, r.position_consumed(), &r);
  r.leave();
  return out;
}

}  // namespace
}  // namespace records

namespace json {

std::string Codec<records::TaxExpr>::expected() { return "internally tagged enum TaxExpr"; }

records::TaxExpr Codec<records::TaxExpr>::read(const Value& v) {
  return records::read_node(v, nullptr);
}

records::TaxExpr Codec<records::TaxExpr>::pull(Reader& r) { return records::pull_node(r); }

void Codec<records::TaxExpr>::write(Writer& w, const records::TaxExpr& expression) {
  using records::TaxExpr;
  w.begin_object();
  w.key("kind");
  w.string(records::kKindTexts[static_cast<std::size_t>(expression.kind)]);
  w.key(records::operand_key(expression.kind));
  switch (expression.kind) {
    case TaxExpr::Kind::Tag:
      w.string(expression.id);
      break;
    case TaxExpr::Kind::And:
    case TaxExpr::Kind::Or:
      Codec<std::vector<TaxExpr>>::write(w, expression.items);
      break;
    case TaxExpr::Kind::Not:
      if (expression.items.empty()) {
        w.null();
      } else {
        write(w, expression.items.front());
      }
      break;
  }
  w.end_object();
}

std::string Codec<records::SearchRequest>::expected() { return "struct SearchRequest"; }

records::SearchRequest Codec<records::SearchRequest>::read(const Value& v) {
  return Codec<records::DescribedSearchRequest>::read(v);
}

records::SearchRequest Codec<records::SearchRequest>::pull(Reader& r) {
  return Codec<records::DescribedSearchRequest>::pull(r);
}

void Codec<records::SearchRequest>::write(Writer& w, const records::SearchRequest& request) {
  Codec<records::DescribedSearchRequest>::write(w, records::DescribedSearchRequest{request});
}

std::string Codec<records::DocumentSearchResult>::expected() {
  return "struct DocumentSearchResult";
}

records::DocumentSearchResult Codec<records::DocumentSearchResult>::read(const Value& v) {
  return Codec<records::DescribedDocumentResult>::read(v);
}

void Codec<records::DocumentSearchResult>::write(Writer& w,
                                                 const records::DocumentSearchResult& result) {
  Codec<records::DescribedDocumentResult>::write(w, records::DescribedDocumentResult{result});
}

}  // namespace json
}  // namespace keldrin
