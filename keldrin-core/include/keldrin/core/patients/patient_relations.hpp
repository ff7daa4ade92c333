#pragma once
// Relations between two patients through a type of the relation catalog
// (`patient_relations`). A relation is created once and never changed; it ends when it is
// deleted or with either patient (cascade). A pair of a symmetric type is stored in
// canonical order, the byte-wise smaller id as source, so the pair is one row whichever way
// round it was entered; a directional pair is stored as given (the source is the patient for
// whom the forward label reads true), so A→B and B→A are two relations.
//
// Stateless, safe from any number of threads: each statement runs on a pooled connection,
// outside any transaction; the table's unique key guards against a concurrent twin.

#include <string_view>
#include <vector>

#include "keldrin/core/records/patient.hpp"

namespace keldrin::db {

class Pool;

namespace patient_relation_repository {

inline constexpr char kSelfRelationMessage[] = "a patient cannot be related to themselves";
inline constexpr char kUnknownRelationTypeMessage[] = "the selected relation type does not exist";
inline constexpr char kInactiveRelationTypeMessage[] = "the selected relation type is inactive";
inline constexpr char kAlreadyLinkedMessage[] =
    "these two patients are already linked by this relation type";
// Followed by the relation id.
inline constexpr char kRelationNotFoundPrefix[] = "Patient relation not found: ";

// The patient's relations from either side, newest first (ties by id), each with the other
// patient's names and date of birth. Relations of deactivated types are listed too. An id
// without relations, or of no patient, gives an empty list.
std::vector<records::PatientRelationView> list_for_patient(Pool& pool, std::string_view patient_id);

// Stores a relation and answers it as stored. In this order: ValidationError
// kSelfRelationMessage (no statement runs), ValidationError kUnknownRelationTypeMessage or
// kInactiveRelationTypeMessage, NotFound "Patient not found: <id>" for the source, then the
// target, Conflict kAlreadyLinkedMessage (a symmetric pair is found in either order).
records::PatientRelation create(Pool& pool, const records::CreatePatientRelationRequest& request);

// NotFound kRelationNotFoundPrefix + id when no relation has the id.
void remove(Pool& pool, std::string_view relation_id);

}  // namespace patient_relation_repository
}  // namespace keldrin::db
