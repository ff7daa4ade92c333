#include "local_service_frame.hpp"

#include <string>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::service {

const std::shared_ptr<spdlog::logger>& local_service_log() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::service::local");
  return log;
}

std::string parse_patient_id(std::string_view text) {
  util::UuidParse parsed = util::parse_uuid(text);
  if (!parsed) throw AppError::validation("Invalid patient ID: " + parsed.error);
  return std::move(parsed.canonical);
}

std::string parse_uuid_or_refuse(std::string_view text) {
  util::UuidParse parsed = util::parse_uuid(text);
  if (!parsed) throw AppError::validation("Invalid UUID: " + parsed.error);
  return std::move(parsed.canonical);
}

void refuse_path_chars(std::string_view value, std::string_view name) {
  // A NUL would cut the path short where the operating system reads it.
  if (storage::has_path_separator_chars(value) || value.find('\0') != std::string_view::npos) {
    throw AppError::validation("Invalid " + std::string(name) +
                               ": contains path traversal characters");
  }
}

std::filesystem::path patient_folder(const std::filesystem::path& data_root,
                                     std::string_view patient_id) {
  return data_root / "patients" / std::string(patient_id);
}

void append_partial_audit(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                          std::string_view patient_id, std::string details) {
  audit::NewAuditEntry entry;
  entry.action = "delete";
  entry.entity_type = std::string(entity_type);
  entry.entity_id = std::string(entity_id);
  entry.patient_id = std::string(patient_id);
  entry.details = std::move(details);
  try {
    audit::log_action(pool, entry);
  } catch (const std::exception& error) {
    local_service_log()->warn("partial deletion could not be audited entity_type={} error={}",
                              entity_type, error.what());
  }
}

}  // namespace keldrin::service
