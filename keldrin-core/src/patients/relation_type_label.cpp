#include "keldrin/core/patients/relation_type_label.hpp"

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::db::patient_relation_repository {

std::string require_label(std::string_view label, std::string_view side) {
  const std::string_view trimmed = util::trim_white_space(label);
  if (trimmed.empty()) {
    std::string message = "a relation type needs a ";
    message.append(side).append(" label");
    throw AppError::validation(std::move(message));
  }
  return std::string(trimmed);
}

}  // namespace keldrin::db::patient_relation_repository
