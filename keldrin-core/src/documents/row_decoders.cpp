#include "keldrin/core/documents/row_decoders.hpp"

#include "keldrin/core/db/result_row.hpp"

namespace keldrin::db {

// Fields are read in the order of their table, so that of two bad columns the first one
// in the table is the one reported.

records::Document decode_document_row(const ResultRow& row) {
  records::Document d;
  d.id = row.text("id");
  d.patient_id = row.text("patient_id");
  d.original_filename = row.text("original_filename");
  d.stored_filename = row.text("stored_filename");
  d.file_type = row.text("file_type");
  d.mime_type = row.text("mime_type");
  d.file_size = row.integer("file_size");
  d.document_date = row.text("document_date");
  d.import_date = row.text("import_date");
  d.notes = row.optional_text("notes");
  d.created_at = row.text("created_at");
  d.updated_at = row.text("updated_at");
  d.thumbnail_filename = row.optional_text("thumbnail_filename");
  if (row.find("preview_state") != nullptr) d.preview_state = row.integer("preview_state");
  return d;
}

records::DocumentAnnotations decode_annotation_row(const ResultRow& row) {
  records::DocumentAnnotations a;
  a.document_id = row.text("document_id");
  a.patient_id = row.text("patient_id");
  a.payload = row.text("payload");
  a.updated_at = row.text("updated_at");
  return a;
}

records::DocumentDerivation decode_derivation_row(const ResultRow& row) {
  records::DocumentDerivation d;
  d.document_id = row.text("document_id");
  d.source_document_id = row.optional_text("source_document_id");
  d.patient_id = row.text("patient_id");
  d.origin = row.text("origin");
  d.created_at = row.text("created_at");
  return d;
}

}  // namespace keldrin::db
