#pragma once
// Patient and document search requests and their answers. The members of these records
// are filled in by the search module that owns them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keldrin::records {

struct SearchRequest {};

// One patient row of the patient search.
struct PatientSearchResult {};

// A default-constructed response is the empty answer: no rows, a total of 0, no stale
// node ids, no next cursor, not truncated.
struct PatientSearchResponse {
  std::vector<PatientSearchResult> patients;
  std::uint64_t total_patients = 0;
  std::vector<std::string> stale_taxonomy_node_ids;
  std::optional<std::string> next_cursor;
  bool truncated = false;  // exactly when next_cursor is present
};

struct DocumentSearchResponse {};

}  // namespace keldrin::records
