#pragma once
// Matching an incoming patient to the vault's patients. An incoming patient carries no id the
// vault knows; it is matched by last name, first name and date of birth, compared byte for
// byte (no trimming, no case folding), oldest record first. Stateless; every answer is a
// snapshot of the vault at the moment of the query, which is why the import asks again under
// its write lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/records/transfer_import.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::transfer {

inline constexpr char kPatientPlanChanged[] =
    "the patient records changed while the import was being prepared; run the import again";

struct PatientIdentityKey {
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  auto operator<=>(const PatientIdentityKey&) const = default;
};

PatientIdentityKey identity_key_of(const records::PatientPayload& patient);

using DuplicateCandidate = records::DuplicatePatientSummary;

struct DuplicateSummary {
  std::optional<DuplicateCandidate> oldest;
  std::optional<DuplicateCandidate> newest;  // only with two or more candidates
  std::uint64_t count = 0;
};

// The vault's patients with exactly these three texts, oldest first (created_at, then id),
// each with its document count. On the caller's connection, inside its transaction or not.
// DatabaseError on failure.
std::vector<DuplicateCandidate> find_matching_patient(db::Connection& connection,
                                                      const PatientIdentityKey& key);
// The same on a connection of its own from the pool, outside any transaction.
std::vector<DuplicateCandidate> find_matching_patient(db::Pool& pool,
                                                      const PatientIdentityKey& key);

records::TargetPosition classify_target_position(const std::vector<DuplicateCandidate>& candidates,
                                                 std::string_view patient_id);

DuplicateSummary summarize_duplicates(db::Pool& pool, const PatientIdentityKey& key);

// Compares the plan a delta import made before its transaction (keys and chosen ids, in
// parallel) with the one made inside it. Conflict kPatientPlanChanged on any difference.
void verify_delta_patient_plan(
    const std::vector<PatientIdentityKey>& keys,
    const std::vector<std::optional<std::string>>& chosen,
    const std::map<PatientIdentityKey, std::optional<std::string>>& inside);

// The outcome of the duplicate policy for one file.
struct CreateNew {};
struct Skip {
  DuplicateCandidate oldest;
};
struct Merge {
  std::string patient_id;
};
using DuplicateDecision = std::variant<CreateNew, Skip, Merge>;

// No oldest candidate or "createNew": CreateNew; "skip": Skip with the oldest; "merge": the
// newest when there is one and the choice is not "oldest", else the oldest. Reads nothing.
DuplicateDecision choose_duplicate_target(records::DuplicatePolicy policy,
                                          const std::optional<DuplicateCandidate>& oldest,
                                          const std::optional<DuplicateCandidate>& newest,
                                          std::optional<records::AmbiguousTarget> choice);
inline DuplicateDecision resolve_duplicate_target(records::DuplicatePolicy policy,
                                                  const std::optional<DuplicateCandidate>& oldest,
                                                  const std::optional<DuplicateCandidate>& newest,
                                                  std::optional<records::AmbiguousTarget> choice) {
  return choose_duplicate_target(policy, oldest, newest, choice);
}

}  // namespace keldrin::transfer
