#pragma once
// Two text helpers of the patient-file export: the clause that selects chosen documents of
// a patient, and the normalised file extension under which a document's data is named.
// Pure; safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace keldrin::db {

// "WHERE patient_id = ? AND id IN (?, ?, ?)" for 3, no leading blank. The export refuses an
// empty selection before it builds the clause; 0 gives "IN ()", which selects nothing.
std::string documents_in_selection_clause(std::size_t count);

// The extension of the last path component (separated by "/" or "\"): the text after its
// last dot, reduced to its ASCII letters and digits and lower-cased. Empty when there is
// none: no dot, a leading dot only (".profile"), the component "..", or nothing usable
// after the dot. "Scan 01.JPG" gives "jpg", "model.St-L" gives "stl".
std::string normalised_file_extension(std::string_view file_name);

}  // namespace keldrin::db
