#include "keldrin/core/patients/patient_export_selection.hpp"

#include "keldrin/core/db/id_chunks.hpp"

namespace keldrin::db {

std::string documents_in_selection_clause(std::size_t count) {
  return "WHERE patient_id = ? AND id IN (" + sql_placeholders(count) + ")";
}

std::string normalised_file_extension(std::string_view file_name) {
  const std::size_t separator = file_name.find_last_of("/\\");
  const std::string_view component =
      separator == std::string_view::npos ? file_name : file_name.substr(separator + 1);
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || component == "..") return {};
  std::string extension;
  for (const char c : component.substr(dot + 1)) {
    if (c >= 'A' && c <= 'Z') {
      extension.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      extension.push_back(c);
    }
  }
  return extension;
}

}  // namespace keldrin::db
