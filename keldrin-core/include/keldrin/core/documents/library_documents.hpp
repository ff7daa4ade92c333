#pragma once
// The practice library's rows: documents that belong to no patient (`library_documents`)
// and their links to patients (`library_document_patients`). The files themselves live in
// the encrypted file store; this module keeps only the rows.
//
// Library document ids are read leniently (any usual UUID form) and bound in canonical
// lower-case form; patient ids are bound as given. Each operation runs on the shared pool;
// safe to call from any thread. Concurrent edits are refused by comparing `updated_at`
// inside the writing statement, and two imports of one content by the unique index on
// `content_hash`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keldrin/core/db/page.hpp"
#include "keldrin/core/records/library.hpp"
#include "keldrin/core/records/page.hpp"

namespace keldrin::db {

class Pool;

// The list key carried inside the library page cursors.
inline constexpr std::string_view kLibraryPageListKey = "library:title:asc";
// Page sizes of the paged listing: the default (also for 0) and the cap.
inline constexpr std::uint32_t kLibraryPageDefaultSize = 100;
inline constexpr std::uint32_t kLibraryPageMaxSize = 500;
// Ids per statement when loading taxonomy nodes: well below SQLite's variable limit.
inline constexpr std::size_t kLibraryTaxonomyChunk = 900;

inline constexpr std::string_view kLibraryDocumentModifiedText =
    "Library document was modified by another session. Please reload and try again.";
inline constexpr std::string_view kLibraryTitleEmptyText = "Library document title cannot be empty";
inline constexpr std::string_view kLibraryLinkVanishedText =
    "The patient or library document no longer exists.";

// What the library import knows of a stored file.
struct NewLibraryDocument {
  std::string title;
  std::string original_filename;
  std::string stored_filename;
  std::string file_type;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string content_hash;
  std::optional<std::string> thumbnail_filename;
  // 0: the thumbnail still awaits the orientation check; 1: checked.
  std::int64_t thumb_pipeline = 1;
  // The import names the stored file after the row's id, so it draws the id itself; absent:
  // a fresh one.
  std::optional<std::string> id;
};

namespace library_repository {

// The row with that content hash, without link count or taxonomy nodes; an advisory probe
// (the unique index decides).
std::optional<records::LibraryDocument> find_by_hash(Pool& pool, std::string_view content_hash);

// With its link count and taxonomy nodes. NotFound "Library document not found: <id>".
records::LibraryDocument get(Pool& pool, std::string_view id);

// Every document by title (ASCII case ignored), newest first among equal titles.
std::vector<records::LibraryDocument> list(Pool& pool);

// The documents linked to the patient, ordered as list(); link_count is 0 in every entry.
std::vector<records::LibraryDocument> list_for_patient(Pool& pool, std::string_view patient_id);

// Ids of the documents whose extracted text contains `text` (trimmed; ASCII letters in
// any case, other letters only in the same case; % and _ literally), by title. Blank text,
// and text too long for a search pattern (see contains_like_pattern), answer an empty list
// without touching the database.
std::vector<std::string> search_text(Pool& pool, std::string_view text);

// Inserts the row (notes empty, created_at = updated_at = now) in an immediate
// transaction and answers it. A second row with the same content hash fails with the
// engine's DatabaseError, which names UNIQUE and content_hash, and leaves nothing behind.
records::LibraryDocument create(Pool& pool, const NewLibraryDocument& document);

// Changes title and notes while `updated_at` still equals `expected_updated_at`.
// title: absent keeps it, a text is trimmed and must not be empty. notes: absent keeps
// them, an engaged empty value clears them, a text is stored unchanged. The new
// `updated_at` is later than the one replaced even within one millisecond or after the
// clock stepped back. Errors: ValidationError "Invalid UUID: …", kLibraryTitleEmptyText;
// NotFound; Conflict kLibraryDocumentModifiedText.
records::LibraryDocument update(Pool& pool, std::string_view id,
                                std::string_view expected_updated_at,
                                const std::optional<std::string>& title,
                                const std::optional<std::optional<std::string>>& notes);
records::LibraryDocument update(Pool& pool, const records::UpdateLibraryDocumentRequest& request);

// Deletes the row (its links and taxonomy rows go with it). Without an expected value
// whatever is stored goes. NotFound when there is no such row (or none was deleted and no
// expected value was given); Conflict kLibraryDocumentModifiedText when the row exists
// with another `updated_at`.
void remove(Pool& pool, std::string_view id, const std::optional<std::string>& expected_updated_at);

// Links once; a second link of the pair is no error and keeps the first link's time.
// NotFound "Library document not found: <id>", "Patient not found: <id>", or
// kLibraryLinkVanishedText when a row went away between the checks and the insert.
void link_patient(Pool& pool, std::string_view library_document_id, std::string_view patient_id);
// Succeeds whether or not the pair was linked.
void unlink_patient(Pool& pool, std::string_view library_document_id, std::string_view patient_id);

// Node ids (ascending) per document id, kLibraryTaxonomyChunk ids per statement; ids
// without nodes are absent. No ids: no statement.
std::unordered_map<std::string, std::vector<std::string>> load_taxonomy(
    Pool& pool, std::span<const std::string> ids);
// Sets each record's taxonomy_node_ids from load_taxonomy (empty when it has none).
void attach_taxonomy(Pool& pool, std::vector<records::LibraryDocument>& documents);

// title COLLATE NOCASE ascending, created_at descending, id ascending: the order of the
// index idx_library_documents_title_nocase.
std::vector<SortKey> page_order();

// One page of the library in page_order(). limit: absent or 0 gives 100, more than 500
// gives 500. Only the first page (no cursor) carries `total`. A cursor of another list
// answers ValidationError kInvalidPageCursorText.
records::Page<records::LibraryDocument> list_page(Pool& pool,
                                                  const std::optional<std::string>& cursor,
                                                  std::optional<std::uint32_t> limit);

}  // namespace library_repository
}  // namespace keldrin::db
