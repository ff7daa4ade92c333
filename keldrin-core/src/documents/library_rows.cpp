#include "keldrin/core/documents/library_rows.hpp"

#include "keldrin/core/db/result_row.hpp"

namespace keldrin::db {

records::LibraryDocument decode_library_document_row(const ResultRow& row) {
  records::LibraryDocument document;
  document.id = row.text("id");
  document.title = row.text("title");
  document.original_filename = row.text("original_filename");
  document.stored_filename = row.text("stored_filename");
  document.file_type = row.text("file_type");
  document.mime_type = row.text("mime_type");
  document.file_size = row.integer("file_size");
  document.content_hash = row.text("content_hash");
  document.notes = row.optional_text("notes");
  document.thumbnail_filename = row.optional_text("thumbnail_filename");
  document.created_at = row.text("created_at");
  document.updated_at = row.text("updated_at");
  document.tagging_version = row.integer("tagging_version");
  // Lookups that select the table's columns alone carry no count.
  document.link_count = row.find("link_count") != nullptr ? row.integer("link_count") : 0;
  return document;
}

}  // namespace keldrin::db
