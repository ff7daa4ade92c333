#pragma once
// The row decoder of library documents: one result row of a query over
// `library_documents` becomes a LibraryDocument. Columns are read by name; other columns
// of the row are ignored. Pure; safe on any thread.

#include "keldrin/core/records/library.hpp"

namespace keldrin::db {

class ResultRow;

// Reads id, title, original_filename, stored_filename, file_type, mime_type, file_size,
// content_hash, notes, thumbnail_filename, created_at, updated_at, tagging_version and,
// when the query computes it, link_count (0 otherwise). taxonomy_node_ids stays empty: the
// repository fills it from the taxonomy links. A missing column or a value of another
// storage class is a DatabaseError.
records::LibraryDocument decode_library_document_row(const ResultRow& row);

}  // namespace keldrin::db
