#pragma once
// Importing files into a patient's documents or the library.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/bytes.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct ImportOptions {
  std::optional<std::string> owner_user_id;
  std::optional<std::string> batch_id;
  // Source modification time in milliseconds since the Unix epoch, keyed by the exact
  // source path text as given in the path list.
  std::map<std::string, std::int64_t> source_modification_times;
  bool skip_smart_tags = false;
};

// What one import did: the answer of every upload and of the disk import alike.
struct ImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;        // one sentence per file that failed
  std::vector<std::string> document_ids;  // the stored documents, in import order

  bool operator==(const ImportResult&) const = default;
};
KELDRIN_JSON_DECLARE(ImportResult)

struct ScenarioImportResult {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> errors;
  // Where a following upload of the same series continues.
  std::uint64_t next_position = 0;

  bool operator==(const ScenarioImportResult&) const = default;
};
KELDRIN_JSON_DECLARE(ScenarioImportResult)

// A file handed over as bytes (pasted, or received whole).
struct PastedFile {
  std::string file_name;
  Bytes content;
};

// One file that a host received and wrote into its upload staging folder.
struct StagedUploadItem {
  std::optional<std::int64_t> source_modified_ms;
  std::string path;
  std::string file_name;
  std::uint64_t declared_length = 0;
  std::optional<std::string> content_sha256;  // what the sender claimed
  std::optional<std::string> staging_id;      // present for a recovered upload
  std::string recorded_sha256;                // what the host recorded
};

struct ImportQueueOutcome {
  std::string job_id;
  std::optional<std::string> result_document_id;
  bool deduplicated = false;
};

}  // namespace keldrin::records
