// The clinic configuration screens' operations: the data volume's space, a patient's milestone
// overrides and custom field values. The repositories check and write; the service adds no
// lock, transaction or audit entry of its own.

#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/document_reads.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/patients/milestone_overrides.hpp"
#include "keldrin/core/service/local_service.hpp"

namespace keldrin::service {

records::DataVolumeSpace LocalService::get_data_volume_space() const {
  // The free figure is what this program may still write: blocks the file system keeps for
  // the superuser are left out, so the screen never promises room an import is then refused.
  const import::VolumeSpace space = import::read_data_volume_space(data_root());
  return {space.available, space.total};
}

std::vector<records::MilestoneOverride> LocalService::list_milestone_overrides(
    std::string patient_id) const {
  return db::milestone_override_repository::list(pool(), patient_id);
}

void LocalService::set_milestone_override(std::string patient_id, std::string node_id,
                                          std::string role,
                                          std::optional<std::string> document_id) const {
  db::milestone_override_repository::set(pool(), patient_id, node_id, role, document_id);
}

void LocalService::clear_milestone_override(std::string patient_id, std::string node_id,
                                            std::string role) const {
  db::milestone_override_repository::clear(pool(), patient_id, node_id, role);
}

records::Versioned<records::CustomFieldValue> LocalService::get_patient_custom_fields(
    std::string patient_id) const {
  return db::custom_field_repository::get_patient_values(pool(), patient_id);
}

void LocalService::set_patient_custom_fields(std::string patient_id,
                                             std::vector<records::CustomFieldValue> values,
                                             std::int64_t expected_version) const {
  db::custom_field_repository::set_patient_values(pool(), patient_id, values, expected_version);
}

}  // namespace keldrin::service
