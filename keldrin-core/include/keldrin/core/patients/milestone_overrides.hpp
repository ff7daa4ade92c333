#pragma once
// Milestone overrides (`document_milestone_override`): per patient, taxonomy node and role
// ("initial" or "last"), either a pinned document or a suppression (no document holds the
// role). Without a row the automatic pick applies: the earliest ("initial") or latest
// ("last") of the patient's documents tagged with that very node, drawings excluded.
// A pin stays when its document later loses the tag; rows go with their patient, node or
// pinned document (cascade).
//
// Stateless, safe from any number of threads: each statement runs on a pooled connection
// in autocommit mode, no transaction, no lock. No audit entry is written here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/patient.hpp"

namespace keldrin::db {

class Pool;

namespace milestone_override_repository {

inline constexpr char kInitialRole[] = "initial";
inline constexpr char kLastRole[] = "last";

inline constexpr char kRootNodeMessage[] =
    "A milestone cannot target a root category; pick a specific tag";
inline constexpr char kNotDocumentScopeMessage[] =
    "This tag belongs to a patient-scope category and cannot mark a document milestone";
inline constexpr char kForeignDocumentMessage[] = "document does not belong to this patient";

// Every operation first checks the role byte for byte and, for anything but "initial" or
// "last", throws ValidationError "milestone role must be 'initial' or 'last', got '<role>'"
// before any statement runs.

// The patient's overrides by node id, "initial" before "last" within a node. An unknown
// patient gives an empty list.
std::vector<records::MilestoneOverride> list(Pool& pool, std::string_view patient_id);

// Pins `document_id` (none: suppresses the badge), replacing the row of the same patient,
// node and role. In this order: NotFound "patient <id>"; NotFound "taxonomy node <id>";
// Conflict kRootNodeMessage; Conflict kNotDocumentScopeMessage; with a document, NotFound
// "document <id>" and ValidationError kForeignDocumentMessage. Whether the document carries
// the node's tag is not checked.
void set(Pool& pool, std::string_view patient_id, std::string_view node_id, std::string_view role,
         const std::optional<std::string>& document_id);

// Removes the override; removing one that does not exist succeeds.
void clear(Pool& pool, std::string_view patient_id, std::string_view node_id,
           std::string_view role);

// The effective milestone document: the pin or the suppression when a row exists (the pin
// is not checked again), else the automatic pick (none when no document qualifies).
std::optional<std::string> resolve(Pool& pool, std::string_view patient_id,
                                   std::string_view node_id, std::string_view role);

}  // namespace milestone_override_repository
}  // namespace keldrin::db
