#pragma once
// Derivations: the fact that one document of a patient was made from another document of
// the same patient (a tracing from a radiograph, a picture exported from a drawing layer).
// At most one source per derived document. The link outlives its source: deleting the
// source leaves it with a NULL source ("source deleted", unlike "never linked"); deleting
// the derived document or the patient removes it.
//
// Stateless and safe from any thread. record runs its checks, write and read-back in one
// BEGIN IMMEDIATE transaction, so neither document can be deleted or moved in between.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/records/document.hpp"

namespace keldrin::db {

class Pool;

inline constexpr char kSelfDerivationMessage[] = "a document cannot be derived from itself";

// The producers in use; `origin` is free text so that a new producer needs no schema change.
inline constexpr char kDerivationOriginCephalo[] = "cephalo";
inline constexpr char kDerivationOriginDrawing[] = "drawing";

namespace derivation_repository {

// Creates or replaces the link of `document_id` and answers it as stored (created_at =
// now). Checks, the derived document first: ValidationError kSelfDerivationMessage (before
// any database work); NotFound "the document does not exist" / "the source document does
// not exist"; ValidationError "the document belongs to a different patient" / "the source
// document belongs to a different patient".
records::DocumentDerivation record(const std::shared_ptr<Pool>& pool, std::string_view document_id,
                                   std::string_view source_document_id, std::string_view patient_id,
                                   std::string_view origin, const Clock& clock = system_clock());

// The link of the derived document, or none.
std::optional<records::DocumentDerivation> get(const std::shared_ptr<Pool>& pool,
                                               std::string_view document_id);

// The patient's links, newest first, ties by ascending derived document id.
std::vector<records::DocumentDerivation> list_for_patient(const std::shared_ptr<Pool>& pool,
                                                          std::string_view patient_id);

}  // namespace derivation_repository
}  // namespace keldrin::db
