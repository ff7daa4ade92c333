#pragma once
// Row decoders of the document tables: one result row (columns found by name, whatever
// else the row carries) becomes its record. Every query that reads one of these tables
// decodes through these functions, so the column rules live in one place:
//  - required text fields take TEXT, integer fields INTEGER (64-bit), optional text fields
//    TEXT or NULL (NULL = absent);
//  - a missing required column or a value of another storage class fails the whole row
//    with the result row's DatabaseError, which names the column; nothing partial is
//    returned.
// Pure functions; safe on any thread.

#include "keldrin/core/documents/library_rows.hpp"  // decode_library_document_row, same rules
#include "keldrin/core/records/document.hpp"

namespace keldrin::db {

class ResultRow;

// A `documents` row. `preview_state` reads as 0 when the row has no such column.
records::Document decode_document_row(const ResultRow& row);

// A `document_annotations` row; the payload is taken as stored, unchecked.
records::DocumentAnnotations decode_annotation_row(const ResultRow& row);

// A `document_derivations` row; a NULL source means the source document was deleted.
records::DocumentDerivation decode_derivation_row(const ResultRow& row);

}  // namespace keldrin::db
