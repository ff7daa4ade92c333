// Interim catalog check until the manifest validation lands.
#include <algorithm>
#include <limits>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/transfer/manifest_validation.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::transfer {
namespace {
bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }
}  // namespace

void validate_import_catalog(const std::vector<records::TagPayload>& tags,
                             const std::vector<records::TaxNodePayload>& nodes,
                             const std::vector<records::CustomFieldPayload>& fields) {
  const auto invalid = [] { return AppError::validation(std::string(kImportCatalogInvalid)); };
  if (nodes.size() > 20000) throw invalid();
  std::uint64_t names = 0;
  for (const records::TaxNodePayload& node : nodes) {
    names = std::min<std::uint64_t>(names + node.path.size(),
                                    std::numeric_limits<std::uint64_t>::max() / 2);
  }
  if (names > 100000) throw invalid();
  for (const records::TagPayload& tag : tags) {
    if (is_blank(tag.name)) throw invalid();
    if (tag.tag_type != "document_type" && tag.tag_type != "patient" && tag.tag_type != "smart") {
      throw invalid();
    }
    if (tag.role != "associated" && tag.role != "independent") throw invalid();
  }
  for (const records::TaxNodePayload& node : nodes) {
    if (node.path.size() > 33) throw AppError::validation(db::import_depth_message());
    if (node.path.empty()) throw invalid();
    if (node.scope != "document" && node.scope != "patient" && node.scope != "library") {
      throw invalid();
    }
    if (std::any_of(node.path.begin(), node.path.end(), is_blank)) throw invalid();
  }
  for (const records::CustomFieldPayload& field : fields) {
    try {
      db::custom_field_repository::validate_definition(field.label, field.field_type, field.scope,
                                                       field.options);
    } catch (const AppError&) {
      throw invalid();
    }
  }
}

}  // namespace keldrin::transfer
