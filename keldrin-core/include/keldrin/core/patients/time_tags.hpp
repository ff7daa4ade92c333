#pragma once
// Time categories and the numbered time tags of documents.
//
// A time category (`time_categories`) is a clinic-wide grouping of document kinds, linked to
// document-scope taxonomy nodes (`time_category_nodes`). For a patient and a category the
// covered documents are those tagged with a linked node or any descendant of one.
// Numbering them by appointment gives every covered document the number of its calendar day
// in clinic time (`document_time_tags`): documents of one day share a number, and a fresh
// numbering gives the earliest day 1, the next 2, and so on. Nothing renumbers on its own:
// tagging, re-dating or deleting documents leaves the numbers until the next numbering.
//
// Stateless, safe from any number of threads: each call takes pooled connections and holds
// no lock of its own. No audit entry is written here.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/patient.hpp"

namespace keldrin::db {

class Pool;

namespace time_repository {

inline constexpr char kEmptyCategoryNameMessage[] = "Catalog names must not be empty";
// Followed by the category id.
inline constexpr char kCategoryNotFoundPrefix[] = "Time category not found: ";
inline constexpr char kDocumentNodesOnlyMessage[] = "a time category can only cover document tags";

// The catalog by display order, then name (byte order), each with its node ids in the order
// the database returns them (empty without links).
std::vector<records::TimeCategory> list_categories(Pool& pool);

// The patient's numbers by category name (byte order), then number; documents of one day
// come in no fixed order. An unknown patient gives an empty list.
std::vector<records::DocumentTimeTag> list_document_time_tags(Pool& pool,
                                                              std::string_view patient_id);

// The time modifier SQLite adds to a stored time for a clinic offset in minutes:
// "+60 minutes", "-300 minutes", "+0 minutes".
std::string clinic_time_modifier(std::int64_t offset_minutes);

// Numbers the patient's covered documents of the category by day in clinic time (the
// stored `clinic_utc_offset_minutes`; missing or unreadable counts as 0), all in one
// BEGIN IMMEDIATE transaction. Appending (`reinitialize` false): numbered days keep their
// number, new days get numbers after the highest in use in ascending day order, documents
// no longer covered lose theirs. Reinitializing: the patient's numbers in the category are
// dropped first, so days are numbered 1, 2, 3… in order. An unknown patient or category is
// no error (0 and 0). A failure leaves the stored numbers as they were.
records::TimeAssignResult renumber_patient(Pool& pool, std::string_view patient_id,
                                           std::string_view category_id, bool reinitialize);

// Catalog changes. Names are trimmed of White_Space and unique without regard to ASCII case:
// ValidationError kEmptyCategoryNameMessage for a blank name, Conflict
// `a time category named "<name>" already exists` for a taken one.

// A new category at the end of the catalog, without node links.
records::TimeCategory create_category(Pool& pool, std::string_view name);
// NotFound kCategoryNotFoundPrefix + id for an unknown category.
void rename_category(Pool& pool, std::string_view category_id, std::string_view name);
// Removes the category with its links and numbers. NotFound for an unknown category.
void delete_category(Pool& pool, std::string_view category_id);
// Replaces the category's node links with `node_ids` (repeats ignored). NotFound for an
// unknown category, NotFound "taxonomy node <id>" for an unknown node, ValidationError
// kDocumentNodesOnlyMessage for a node outside the document scope; nothing changes then.
// Stored numbers are kept until the next numbering.
void set_category_nodes(Pool& pool, std::string_view category_id,
                        std::span<const std::string> node_ids);

}  // namespace time_repository
}  // namespace keldrin::db
