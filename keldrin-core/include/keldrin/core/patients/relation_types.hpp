#pragma once
// The catalog of patient relation types (`relation_types`): five types seeded by the schema
// under fixed ids, which can be relabelled, reordered and deactivated but never deleted,
// and the types users add with labels of their own. A type says how a relation reads from
// the source patient (forward label) and from the target patient (reverse label), and
// whether it reads the same from both sides (symmetric: both labels are then equal).
//
// Stateless: every call takes connections from the shared pool and holds no lock of its
// own, so it is safe from any number of threads. Catalog changes are guarded by the row's
// `version` counter. No audit entry is written here; callers record it after success.

#include <cstdint>
#include <string_view>
#include <vector>

#include "keldrin/core/records/patient.hpp"

namespace keldrin::db {

class Pool;

namespace patient_relation_repository {

// The ids of the seeded types, the same in every vault.
inline constexpr char kSiblingTypeId[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a40";
inline constexpr char kParentTypeId[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a41";
inline constexpr char kSpouseTypeId[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a42";
inline constexpr char kReferredTypeId[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a43";
inline constexpr char kGuarantorTypeId[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a44";

// Followed by the id that was asked for.
inline constexpr char kRelationTypeNotFoundPrefix[] = "Relation type not found: ";
inline constexpr char kRelationTypeModifiedMessage[] =
    "This relation type was modified by another session. Please reload and try again.";
inline constexpr char kSymmetryInUseMessage[] =
    "cannot change symmetry of a relation type that is in use by existing links";
inline constexpr char kBuiltinTypeDeleteMessage[] =
    "built-in relation types cannot be deleted; deactivate them instead";

// Every type, active or not, by display order, then creation time.
std::vector<records::RelationType> list_types(Pool& pool);

// NotFound kRelationTypeNotFoundPrefix + id.
records::RelationType get_type(Pool& pool, std::string_view id);

// A new active type at the end of the catalog, version 1. Labels are trimmed
// (require_label); a symmetric type takes its forward label as its reverse label too and
// ignores the one sent. ValidationError for a blank label; nothing is written then.
records::RelationType create_type(Pool& pool, const records::CreateRelationTypeRequest& request);

// Applies the given changes while the stored version equals `expectedVersion`, raising it
// by one, and answers the type as stored afterwards. Labels are taken whenever given, also
// for a seeded type (its key stays). A type that is (or becomes) symmetric gets its forward
// label as reverse label. In this order: NotFound for an unknown id; ValidationError for a
// blank label given; Conflict kSymmetryInUseMessage when symmetry changes while relations
// use the type; Conflict kRelationTypeModifiedMessage for a stale version. A refused update
// changes nothing.
records::RelationType update_type(Pool& pool, const records::UpdateRelationTypeRequest& request);

// Deletes a user-created type that no relation uses. NotFound for an unknown id; Conflict
// kBuiltinTypeDeleteMessage for a seeded type (even unused); Conflict "This relation type is
// used by <n> relation(s); deactivate it instead of deleting it." when relations use it.
void delete_type(Pool& pool, std::string_view id);

}  // namespace patient_relation_repository
}  // namespace keldrin::db
