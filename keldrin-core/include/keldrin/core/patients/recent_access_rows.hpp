#pragma once
// The row decoder of the recently opened patients: one result row, columns found by name,
// becomes a RecentPatientAccess. Pure; safe on any thread.

#include "keldrin/core/records/patient.hpp"

namespace keldrin::db {

class ResultRow;

// Reads `patient_id`, `last_name`, `first_name` and `accessed_at`, in that order, as text; a
// NULL reads as the empty text. The first column that is missing, holds another storage
// class or text that is not UTF-8 fails the row with a DatabaseError naming that column;
// nothing partial is returned.
records::RecentPatientAccess decode_recent_patient_access_row(const ResultRow& row);

}  // namespace keldrin::db
