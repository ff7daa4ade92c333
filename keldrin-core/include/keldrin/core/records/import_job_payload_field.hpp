#pragma once
// The keys of an import job's payload, numbered in the record's field order. The payload
// reader asks this matcher for every key; a key it does not know is skipped with its value,
// so a payload written by a newer build never fails to read.

#include <cstdint>
#include <optional>
#include <string_view>

namespace keldrin::records {

enum class ImportJobPayloadField : std::uint8_t {
  Staging = 0,         // "staging"
  Dest = 1,            // "dest"
  StoredFilename = 2,  // "storedFilename"
  NodeIds = 3,         // "nodeIds"
  SkipSmartTags = 4,   // "skipSmartTags"
  BatchId = 5,         // "batchId"
  FileIndex = 6,       // "fileIndex"
  DocumentId = 7,      // "documentId"
  RunNames = 8,        // "runNames"
};

// The field whose key equals the text byte for byte; nullopt: ignore the key.
std::optional<ImportJobPayloadField> import_job_payload_field(std::string_view key) noexcept;

}  // namespace keldrin::records
