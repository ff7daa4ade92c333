#pragma once
// The relations a patient file records between its patient and other patients. The other
// patient is named only by identity, so the partners are looked up before the import's
// transaction (resolve_relation_partners); inside it each stub's relation type is found or
// created and the relation is written unless the vault already has it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::transfer {

inline constexpr char kRelationTypeCollides[] = "a relation type collides with the destination";

// One entry per stub, in stub order: the oldest vault patient of the stub's other identity,
// or none. A failed lookup fails the whole call.
std::vector<std::optional<std::string>> resolve_relation_partners(
    db::Pool& pool, const std::vector<records::RelationStubPayload>& stubs);

struct ResolvedRelationType {
  std::string id;
  bool is_symmetric = false;
};

// By built-in key, then by forward label (trimmed, Unicode lower-cased on both sides), else a
// new custom type; none when the stub has too little to make one. Conflict
// kRelationTypeCollides when the new type breaks a uniqueness rule.
std::optional<ResolvedRelationType> resolve_relation_type(db::Connection& connection,
                                                          const records::RelationStubPayload& stub);

// Writes the stubs' relations inside the caller's transaction and answers how many were
// created. Partners were found before the write lock, so each is checked again here: one
// that no longer exists counts as none. Self-relations and relations the vault already has
// (either direction for a symmetric type) are skipped; a symmetric pair is stored with the
// smaller id as its source.
std::uint64_t import_patient_relations(db::Connection& connection,
                                       const std::vector<records::RelationStubPayload>& stubs,
                                       const std::vector<std::optional<std::string>>& partners,
                                       std::string_view patient_id);

// Byte order over the common length, the shorter text first on a tie.
bool id_less(std::string_view a, std::string_view b) noexcept;

}  // namespace keldrin::transfer
