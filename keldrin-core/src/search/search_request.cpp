#include "keldrin/core/records/search.hpp"

#include <array>
#include <string_view>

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
// every position up to `dateTo` (null for none); the keys behind it may be left off.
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
constexpr std::array<std::string_view, 3> kOperandKeys = {"id", "items", "item"};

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

}  // namespace
}  // namespace records

namespace json {

std::string Codec<records::TaxExpr>::expected() { return "internally tagged enum TaxExpr"; }

records::TaxExpr Codec<records::TaxExpr>::read(const Value& v) {
  using records::TaxExpr;
  if (v.type() != Type::Object) fail_invalid_type(v, expected());
  // The kind decides which other key belongs to the node, so it is found first.
  const Member* kind_member = nullptr;
  for (const Member& member : v.members()) {
    if (member.key != "kind") continue;
    if (kind_member != nullptr) fail("duplicate field `kind`", member.key_position);
    kind_member = &member;
  }
  if (kind_member == nullptr) fail("missing field `kind`", v.end_position);
  const std::string kind_text = Codec<std::string>::read(kind_member->value);
  TaxExpr out;
  bool known = false;
  for (std::size_t i = 0; i < records::kKindTexts.size(); ++i) {
    if (kind_text == records::kKindTexts[i]) {
      out.kind = static_cast<TaxExpr::Kind>(i);
      known = true;
    }
  }
  if (!known) {
    fail("unknown variant `" + kind_text + "`, " +
             one_of({records::kKindTexts.begin(), records::kKindTexts.end()}, "variant"),
         kind_member->value.position);
  }
  const std::string_view own_key = records::operand_key(out.kind);
  bool seen = false;
  for (const Member& member : v.members()) {
    if (member.key == "kind") continue;
    if (member.key != own_key) {
      // A key of another kind means the node was meant as something else: refuse it
      // rather than silently dropping an operand.
      for (const std::string_view other : records::kOperandKeys) {
        if (member.key == other) {
          fail("unknown field `" + member.key + "`, expected `" + std::string(own_key) + "`",
               member.key_position);
        }
      }
      continue;
    }
    if (seen) fail("duplicate field `" + member.key + "`", member.key_position);
    seen = true;
    switch (out.kind) {
      case TaxExpr::Kind::Tag:
        out.id = Codec<std::string>::read(member.value);
        break;
      case TaxExpr::Kind::And:
      case TaxExpr::Kind::Or:
        out.items = Codec<std::vector<TaxExpr>>::read(member.value);
        break;
      case TaxExpr::Kind::Not:
        out.items.clear();
        out.items.push_back(read(member.value));
        break;
    }
  }
  if (!seen) fail("missing field `" + std::string(own_key) + "`", v.end_position);
  return out;
}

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
