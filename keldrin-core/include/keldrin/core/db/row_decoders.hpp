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

#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/library.hpp"

namespace keldrin::db {

class ResultRow;

// A `documents` row. `preview_state` reads as 0 when the row has no such column.
records::Document decode_document_row(const ResultRow& row);

// A `document_annotations` row; the payload is taken as stored, unchecked.
records::DocumentAnnotations decode_annotation_row(const ResultRow& row);

// A `document_derivations` row; a NULL source means the source document was deleted.
records::DocumentDerivation decode_derivation_row(const ResultRow& row);

// A `library_documents` row. `link_count` is a column the listing queries compute: a row
// without it decodes with 0, but one that has it must hold an integer. `taxonomy_node_ids`
// stays empty (the library repository fills it from the taxonomy links).
records::LibraryDocument decode_library_document_row(const ResultRow& row);

}  // namespace keldrin::db
