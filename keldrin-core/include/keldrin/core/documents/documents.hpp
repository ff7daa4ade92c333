#pragma once
// The document repository: the table `documents`, one row per stored file of a patient
// (the bytes live in the encrypted file store; this module records names and states).
//
// Stateless: every call takes connections from the shared pool (one per statement, or one
// per transaction for creation) and holds no lock of its own, so it is safe from any number
// of threads.
// Optimistic concurrency: `updated_at` is the row's version token. update, and delete when
// given a token, write only while the stored token equals the caller's, inside the writing
// statement itself, so of two writers holding the same token exactly one succeeds. Every
// update stores a strictly later token (see row_token.hpp), so a token once replaced never
// matches again.
// Deleting a row removes its tags, taxonomy links, time tags, drawing layer and own
// derivation through ON DELETE CASCADE (foreign keys are on for every pooled connection);
// derivations that name it as their source keep their row with a NULL source.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/page.hpp"

namespace keldrin::db {

class Connection;
class Pool;

inline constexpr char kDocumentModifiedMessage[] =
    "Document was modified by another session. Please reload and try again.";
// Followed by the id.
inline constexpr char kDocumentNotFoundPrefix[] = "Document not found: ";
// A document date given on update must be a stamp in the form the column holds.
inline constexpr char kInvalidDocumentDateMessage[] =
    "Invalid document date: expected a UTC time stamp such as 2024-03-05T14:07:09.042Z";
// The stored token is 9999-12-31T23:59:59.999Z; no later stamp can be written.
inline constexpr char kDocumentTokenExhaustedMessage[] =
    "the stored document timestamp cannot be advanced — the document cannot be saved safely";
inline constexpr char kModelSourceMissingMessage[] = "the model source document does not exist";
inline constexpr char kModelSourceAmbiguousMessage[] =
    "the model source is ambiguous; reload the document";
inline constexpr char kStoredNameMissingMessage[] = "Document not found";
inline constexpr char kStoredNameAmbiguousMessage[] =
    "This document cannot be exported because another document of this patient is stored under "
    "the same name. Ask an administrator to check this patient's documents.";

// `preview_state` values.
inline constexpr std::int64_t kPreviewPending = 0;
inline constexpr std::int64_t kPreviewPresent = 1;
inline constexpr std::int64_t kPreviewNotNeeded = 2;

// The fields of a new row that the importer determines. Notes always start empty.
struct NewDocument {
  std::string patient_id;
  std::string original_filename;
  std::string stored_filename;
  std::string file_type;  // extension without the dot
  std::string mime_type;
  std::string document_date;
  std::string import_date;
  std::optional<std::string> thumbnail_filename;
  std::int64_t file_size = 0;
};

// Case-insensitively one of jpg, jpeg, png, bmp, tif, tiff, webp: the raster types whose
// preview and orientation-checked thumbnail the import pipeline owes.
bool is_image_extension(std::string_view file_type);

namespace document_repository {

// The list key that gallery cursors carry; a cursor of any other list is refused.
inline constexpr std::string_view kPageListKey = "documents:date:desc";
// Gallery page sizes: 100 when the request gives none (or 0), at most 500.
inline constexpr std::uint32_t kDefaultPageSize = 100;
inline constexpr std::uint32_t kMaxPageSize = 500;

// Inserts the row on the caller's connection, inside the caller's transaction (nothing is
// committed here). created_at = updated_at = now; preview_state 0 for an image type, else
// 2; thumb_pipeline 0 for an image without a thumbnail (the orientation backfill still owes
// it a check), else 1. `id` is a UUID in any standard form (ValidationError "Invalid UUID:
// …"), stored lowercase hyphenated. `content_sha256` may be absent (NULL).
void create(Connection& connection, std::string_view id, const NewDocument& document,
            std::optional<std::string_view> content_sha256, const Clock& clock = system_clock());

// create in its own BEGIN IMMEDIATE transaction, then the stored row. A failure leaves no
// row.
records::Document create_in_transaction(const std::shared_ptr<Pool>& pool, std::string_view id,
                                        const NewDocument& document,
                                        std::optional<std::string_view> content_sha256,
                                        const Clock& clock = system_clock());

// create_in_transaction under a new random id, without a content digest.
records::Document create_with_new_id(const std::shared_ptr<Pool>& pool, const NewDocument& document,
                                     const Clock& clock = system_clock());

// The stored row. ValidationError for an id that is no UUID; NotFound "Document not
// found: <id>".
records::Document get(const std::shared_ptr<Pool>& pool, std::string_view id);

// Every document of the patient, newest document date first, then newest creation.
std::vector<records::Document> list_for_patient(const std::shared_ptr<Pool>& pool,
                                                std::string_view patient_id);

std::int64_t count_for_patient(const std::shared_ptr<Pool>& pool, std::string_view patient_id);

// The id of the patient's STL or PLY document (file type in any case) stored under the
// name. NotFound kModelSourceMissingMessage; Conflict kModelSourceAmbiguousMessage when
// the name does not single out one.
std::string model_id_by_stored_name(const std::shared_ptr<Pool>& pool, std::string_view patient_id,
                                    std::string_view stored_filename);

// The id of the patient's document stored under the name. NotFound
// kStoredNameMissingMessage; Conflict kStoredNameAmbiguousMessage for two or more: the
// lookup never guesses between them.
std::string id_by_stored_name(const std::shared_ptr<Pool>& pool, std::string_view patient_id,
                              std::string_view stored_filename);

// One page of the patient's gallery: document date descending, creation time descending,
// id ascending, so rows that share date and time still page without loss or repetition.
// Only a first page (no cursor) carries `total`. A cursor of another list, or a damaged
// one, throws ValidationError kInvalidPageCursorText.
records::Page<records::Document> list_page(const std::shared_ptr<Pool>& pool,
                                           std::string_view patient_id,
                                           std::optional<std::string_view> cursor,
                                           std::optional<std::uint32_t> limit);

// The SQL of one gallery page query: the patient id first, then (with a cursor) the six
// keyset values; at most `row_limit` rows.
std::string list_page_rows(bool with_cursor, std::size_t row_limit);

// Moves a pending preview (state 0) to `state`; a row in any other state, or no row, is
// left as it is and the call still succeeds, so an edit that reset the state meanwhile is
// never overwritten.
void set_preview_state(const std::shared_ptr<Pool>& pool, std::string_view id, std::int64_t state);

// Sets the document date (when given) and the notes (see UpdateDocumentRequest) under the
// version check and answers the stored row, whose `updated_at` is strictly later than the
// one replaced. ValidationError for an id that is no UUID ("Invalid UUID: …") or a date
// not in stamp form (kInvalidDocumentDateMessage); NotFound for a missing row; Conflict
// kDocumentModifiedMessage for a stale `updatedAt` (or a row deleted meanwhile).
records::Document update(const std::shared_ptr<Pool>& pool,
                         const records::UpdateDocumentRequest& request,
                         const Clock& clock = system_clock());

// Deletes the row (stored files are the caller's). With `expected_updated_at` only while
// the stored token equals it: Conflict kDocumentModifiedMessage when the row exists under
// another token. NotFound "Document not found: <id>" when there is no row.
void remove(const std::shared_ptr<Pool>& pool, std::string_view id,
            std::optional<std::string_view> expected_updated_at = std::nullopt);

}  // namespace document_repository
}  // namespace keldrin::db
