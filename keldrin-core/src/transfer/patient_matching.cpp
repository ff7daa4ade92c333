#include "keldrin/core/transfer/patient_matching.hpp"

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"

namespace keldrin::transfer {
namespace {

constexpr char kFindMatching[] =
    "SELECT id, last_name, first_name, date_of_birth, created_at, "
    "(SELECT COUNT(*) FROM documents d WHERE d.patient_id = patients.id) "
    "FROM patients WHERE last_name = ? AND first_name = ? AND date_of_birth = ? "
    "ORDER BY created_at ASC, id ASC";

}  // namespace

PatientIdentityKey identity_key_of(const records::PatientPayload& patient) {
  return {patient.last_name, patient.first_name, patient.date_of_birth};
}

std::vector<DuplicateCandidate> find_matching_patient(db::Connection& connection,
                                                      const PatientIdentityKey& key) {
  return db::with_database_site("transfer::find_matching_patient", [&] {
    db::Statement statement = connection.prepare(kFindMatching);
    statement.bind_all(key.last_name, key.first_name, key.date_of_birth);
    std::vector<DuplicateCandidate> candidates;
    while (statement.step()) {
      candidates.push_back(
          DuplicateCandidate{statement.column<std::string>(0), statement.column<std::string>(1),
                             statement.column<std::string>(2), statement.column<std::string>(3),
                             statement.column<std::string>(4),
                             static_cast<std::uint64_t>(statement.column<std::int64_t>(5))});
    }
    return candidates;
  });
}

std::vector<DuplicateCandidate> find_matching_patient(db::Pool& pool,
                                                      const PatientIdentityKey& key) {
  return db::with_database_site("transfer::find_matching_patient", [&] {
    db::Connection connection = pool.acquire();
    return find_matching_patient(connection, key);
  });
}

records::TargetPosition classify_target_position(const std::vector<DuplicateCandidate>& candidates,
                                                 std::string_view patient_id) {
  if (candidates.size() < 2) return records::TargetPosition::Only;
  if (candidates.front().id == patient_id) return records::TargetPosition::Oldest;
  if (candidates.back().id == patient_id) return records::TargetPosition::Newest;
  return records::TargetPosition::Middle;
}

DuplicateSummary summarize_duplicates(db::Pool& pool, const PatientIdentityKey& key) {
  std::vector<DuplicateCandidate> candidates = find_matching_patient(pool, key);
  DuplicateSummary summary;
  summary.count = candidates.size();
  if (!candidates.empty()) summary.oldest = candidates.front();
  if (candidates.size() >= 2) summary.newest = candidates.back();
  return summary;
}

void verify_delta_patient_plan(
    const std::vector<PatientIdentityKey>& keys,
    const std::vector<std::optional<std::string>>& chosen,
    const std::map<PatientIdentityKey, std::optional<std::string>>& inside) {
  if (keys.size() != chosen.size()) throw AppError::conflict(kPatientPlanChanged);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto found = inside.find(keys[i]);
    if (found == inside.end() || found->second != chosen[i]) {
      throw AppError::conflict(kPatientPlanChanged);
    }
  }
}

DuplicateDecision choose_duplicate_target(records::DuplicatePolicy policy,
                                          const std::optional<DuplicateCandidate>& oldest,
                                          const std::optional<DuplicateCandidate>& newest,
                                          std::optional<records::AmbiguousTarget> choice) {
  if (!oldest || policy == records::DuplicatePolicy::CreateNew) return CreateNew{};
  if (policy == records::DuplicatePolicy::Skip) return Skip{*oldest};
  if (newest && choice != records::AmbiguousTarget::Oldest) return Merge{newest->id};
  return Merge{oldest->id};
}

}  // namespace keldrin::transfer
