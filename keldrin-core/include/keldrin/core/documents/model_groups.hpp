#pragma once
// Saved, named groups of a patient's 3D model documents (`model_groups`). A group stores
// only membership and named parts, as JSON, so a group keeps the id and name of a source
// document that was deleted; no group operation touches a source document.
//
// Per patient at most kMaxModelGroupsPerPatient groups and kModelGroupMetadataLimitBytes
// of names plus member texts. Saves run one after another in immediate transactions;
// `updated_at`, the concurrency token, moves strictly forward with every save. Safe to
// call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/model_group.hpp"

namespace keldrin::db {

class Connection;
class Pool;

// Groups per patient; the listing reads them all.
inline constexpr std::int64_t kMaxModelGroupsPerPatient = 1024;

inline constexpr std::string_view kModelGroupLimitText =
    "the patient's model groups exceed the 1024-group or 8 MiB metadata limit";
inline constexpr std::string_view kModelGroupConflictText =
    "the model group changed or was removed; reload before saving";
inline constexpr std::string_view kModelGroupUnreadableText =
    "the stored model group metadata is unreadable";
inline constexpr std::string_view kModelGroupIdInvalidText = "invalid model group or patient id";
inline constexpr std::string_view kModelSourceKindText =
    "model sources must be STL or PLY documents of this patient";
inline constexpr std::string_view kModelGroupTimestampText =
    "the stored model group timestamp cannot be advanced safely";
inline constexpr std::string_view kModelGroupPatientMissingText = "the patient does not exist";
inline constexpr std::string_view kModelSourceMissingText = "a model source document is missing";

// What a patient's stored groups take up.
struct ModelGroupQuota {
  std::int64_t count = 0;
  std::int64_t bytes = 0;  // name bytes plus members_json bytes
};

namespace model_group_repository {

// The patient's groups and their bytes, leaving out the group `except` when given.
ModelGroupQuota check_quota(Connection& connection, std::string_view patient_id,
                            const std::optional<std::string>& except = std::nullopt);
// ValidationError kModelGroupLimitText when the stored groups are already over a limit.
void ensure_within_limits(Connection& connection, std::string_view patient_id);
// ValidationError kModelGroupLimitText unless one more group of `group_bytes` fits next to
// `quota` (measured without the group being replaced).
void ensure_capacity(const ModelGroupQuota& quota, std::uint64_t group_bytes);

// The patient's groups, oldest first. A patient over the limits cannot be listed.
std::vector<records::ModelGroup> list(Pool& pool, std::string_view patient_id);

// Creates (no id) or replaces name and members of a group and answers it as stored. See
// the messages above; the content rules are transfer::validate_model_group_metadata's.
records::ModelGroup save(Pool& pool, const records::SaveModelGroupParams& params);

// Deletes the group while its `updated_at` equals `expected_updated_at`; Conflict
// kModelGroupConflictText otherwise (also without an expected value or when it is gone).
void remove(Pool& pool, std::string_view patient_id, std::string_view group_id,
            const std::optional<std::string>& expected_updated_at);

}  // namespace model_group_repository
}  // namespace keldrin::db
