#include "keldrin/core/records/import_job_payload_field.hpp"

#include <array>

namespace keldrin::records {

std::optional<ImportJobPayloadField> import_job_payload_field(std::string_view key) noexcept {
  static constexpr std::array<std::string_view, 9> kKeys = {
      "staging", "dest",      "storedFilename", "nodeIds",  "skipSmartTags",
      "batchId", "fileIndex", "documentId",     "runNames",
  };
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<ImportJobPayloadField>(i);
  }
  return std::nullopt;
}

}  // namespace keldrin::records
