#pragma once
// Patient files written for export.

#include <cstdint>
#include <optional>

namespace keldrin::records {

struct PatientExportReport {
  std::uint64_t bytes_written = 0;
  std::optional<std::uint64_t> documents;  // set when the export carries a selection
};

}  // namespace keldrin::records
