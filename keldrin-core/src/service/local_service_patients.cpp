// Patients, their recently-opened history, relations and links to outside records, on the
// vault this workstation owns.

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/import/external_link.hpp"
#include "keldrin/core/jobs/upload_session.hpp"
#include "keldrin/core/patients/patient_relations.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/patients/recent_access_rows.hpp"
#include "keldrin/core/patients/relation_types.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/service/patient_checks.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

namespace {

constexpr auto kAccessRetention = std::chrono::seconds(1'209'600);
constexpr std::int64_t kRecentAccessLimit = 1000;

constexpr char kLinkColumns[] =
    "SELECT id, system, instance, external_id, patient_id, label, created_at\n";

std::string access_cutoff(const util::Clock& clock) {
  return util::format_utc_millis(clock() - kAccessRetention);
}

// The date modifier that moves a UTC stamp to the clinic's calendar day: "+60 minutes".
std::string clinic_day_modifier(std::int64_t offset_minutes) {
  return (offset_minutes >= 0 ? "+" : "") + std::to_string(offset_minutes) + " minutes";
}

std::vector<records::ExternalLink> read_links(db::Connection& connection, std::string_view sql,
                                              std::string_view value) {
  auto statement = connection.prepare(sql);
  statement.bind(1, value);
  std::vector<records::ExternalLink> links;
  for (const auto& row : db::read_result_rows(statement)) {
    links.push_back(import::external_link_from_row(row));
  }
  return links;
}

}  // namespace

// ---- Patients ----

records::Patient LocalService::create_patient(records::CreatePatientRequest request) const {
  db::PatientRepository repository(pool_);
  records::Patient patient =
      run_patient_command(CreatePatientCommand{std::move(request)}, repository);
  std::error_code error;
  fs::create_directories(patient_folder(data_root_, patient.id), error);
  if (error) {
    // Compensate: a patient row without its folder would fail every later upload.
    try {
      run_patient_command(DeletePatientCommand{patient.id}, repository);
    } catch (const AppError& cleanup) {
      local_service_log()->warn(
          "create_patient: removing the row again failed patient_id={} error={}", patient.id,
          cleanup.what());
    }
    throw AppError::io(error.message());
  }
  return patient;
}

records::Patient LocalService::get_patient(std::string patient_id) const {
  const std::string id = parse_patient_id(patient_id);
  return db::patient_repository::get(pool_, id);
}

std::vector<records::Patient> LocalService::list_patients() const {
  return db::patient_repository::list(pool_);
}

records::Patient LocalService::update_patient(records::UpdatePatientRequest request) const {
  db::PatientRepository repository(pool_);
  return run_patient_command(UpdatePatientCommand{std::move(request)}, repository);
}

void LocalService::delete_patient(std::string patient_id,
                                  std::optional<std::string> expected_updated_at) const {
  const std::string id = parse_patient_id(patient_id);
  db::patient_repository::remove(pool_, id, expected_updated_at);

  const RemovalOutcome outcome =
      remove_with_retries([&] { platform::remove_tree_no_follow(patient_folder(data_root_, id)); });
  if (outcome.removed) return;
  local_service_log()->error("delete_patient: failed to remove patient folder: {} patient_id={}",
                             outcome.last_error, id);
  append_partial_audit(*pool_, "patient", id, id,
                       "PARTIAL: patient record deleted but its file folder could not be removed "
                       "(" +
                           outcome.last_error_kind + " after " + std::to_string(kRemovalAttempts) +
                           " attempts); encrypted documents remain on disk and are no longer "
                           "reachable from the app");
}

void LocalService::record_patient_access(std::string patient_id,
                                         std::optional<std::string> user_id) const {
  parse_patient_id(patient_id);  // a check only: the row keeps the id as the caller gave it
  auto connection = pool_->acquire();
  connection.execute(
      "INSERT INTO patient_access_log (id, patient_id, user_id, accessed_at) VALUES (?, ?, ?, ?)",
      util::new_uuid_v4(), patient_id, user_id, util::format_utc_millis(clock_()));
  connection.execute("DELETE FROM patient_access_log WHERE accessed_at < ?", access_cutoff(clock_));
}

std::vector<records::RecentPatientAccess> LocalService::list_recent_patient_access(
    std::optional<std::string> user_id) const {
  const std::int64_t offset = config::read_clinic_utc_offset(*pool_);
  auto connection = pool_->acquire();
  auto statement = connection.prepare(
      "SELECT al.patient_id AS patient_id, p.last_name AS last_name, p.first_name AS first_name, "
      "MAX(al.accessed_at) AS accessed_at "
      "FROM patient_access_log al JOIN patients p ON p.id = al.patient_id "
      "WHERE al.accessed_at >= ?1 AND (?2 IS NULL OR al.user_id = ?2) "
      "GROUP BY date(replace(al.accessed_at, 'Z', ''), ?3), al.patient_id "
      "ORDER BY accessed_at DESC LIMIT ?4");
  statement.bind_all(access_cutoff(clock_), user_id, clinic_day_modifier(offset),
                     kRecentAccessLimit);
  std::vector<records::RecentPatientAccess> result;
  for (const auto& row : db::read_result_rows(statement)) {
    result.push_back(db::decode_recent_patient_access_row(row));
  }
  return result;
}

// ---- Relation types and relations: the repository holds every rule ----

std::vector<records::RelationType> LocalService::list_relation_types() const {
  return db::patient_relation_repository::list_types(*pool_);
}

records::RelationType LocalService::create_relation_type(
    records::CreateRelationTypeRequest request) const {
  return db::patient_relation_repository::create_type(*pool_, request);
}

records::RelationType LocalService::update_relation_type(
    records::UpdateRelationTypeRequest request) const {
  return db::patient_relation_repository::update_type(*pool_, request);
}

void LocalService::delete_relation_type(std::string relation_type_id) const {
  db::patient_relation_repository::delete_type(*pool_, relation_type_id);
}

std::vector<records::PatientRelationView> LocalService::list_patient_relations(
    std::string patient_id) const {
  return db::patient_relation_repository::list_for_patient(*pool_, patient_id);
}

records::PatientRelation LocalService::create_patient_relation(
    records::CreatePatientRelationRequest request) const {
  return db::patient_relation_repository::create(*pool_, request);
}

void LocalService::delete_patient_relation(std::string relation_id) const {
  db::patient_relation_repository::remove(*pool_, relation_id);
}

// ---- Links to outside records ----

std::optional<records::ExternalLink> LocalService::resolve_external_link(
    std::string system, std::string instance, std::string external_id) const {
  const auto key = import::external_link_from_record(system, instance, external_id);
  auto connection = pool_->acquire();
  auto statement = connection.prepare(
      std::string(kLinkColumns) +
      "FROM external_links WHERE system = ? AND instance = ? AND external_id = ?");
  statement.bind_all(key.system, key.instance, key.external_id);
  auto rows = db::read_result_rows(statement);
  if (rows.empty()) return std::nullopt;
  return import::external_link_from_row(rows.front());
}

std::vector<records::ExternalLink> LocalService::list_external_links(std::string patient_id) const {
  auto connection = pool_->acquire();
  return read_links(connection,
                    std::string(kLinkColumns) +
                        "FROM external_links WHERE patient_id = ? ORDER BY created_at, id",
                    patient_id);
}

records::ExternalLink LocalService::link_external_patient(std::string patient_id,
                                                          std::string system, std::string instance,
                                                          std::string external_id,
                                                          std::optional<std::string> label) const {
  const auto key = import::external_link_from_record(system, instance, external_id);
  const std::optional<std::string> stored_label = import::external_link_label(key.system, label);
  auto connection = pool_->acquire();
  if (!connection.query_optional<std::string>("SELECT id FROM patients WHERE id = ?", patient_id)) {
    throw AppError::not_found("Patient not found");
  }
  const std::string id = util::new_uuid_v4();
  const auto inserted = connection.execute(
      "INSERT INTO external_links (id, system, instance, external_id, patient_id, label)\n"
      "VALUES (?, ?, ?, ?, ?, ?)\n"
      "ON CONFLICT (system, instance, external_id) DO NOTHING",
      id, key.system, key.instance, key.external_id, patient_id, stored_label);
  if (inserted == 0) {
    throw AppError::conflict(
        "This outside record is already linked to a Keldrin patient. Remove that link first.");
  }
  auto links =
      read_links(connection, std::string(kLinkColumns) + "FROM external_links WHERE id = ?", id);
  if (links.empty()) throw AppError::not_found("Link not found");
  return std::move(links.front());
}

std::string LocalService::unlink_external_patient(std::string patient_id,
                                                  std::string link_id) const {
  auto connection = pool_->acquire();
  auto system = connection.query_optional<std::string>(
      "DELETE FROM external_links WHERE id = ? AND patient_id = ? RETURNING system", link_id,
      patient_id);
  if (!system) throw AppError::not_found("Link not found");
  return std::move(*system);
}

}  // namespace keldrin::service
