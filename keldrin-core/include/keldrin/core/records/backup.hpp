#pragma once
// Folder backups (the report of a restore test is in restore_report.hpp).

#include <cstdint>
#include <string>

#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct BackupInfo {
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string created_at;
  std::string backup_type;  // "full" or "differential"

  bool operator==(const BackupInfo&) const = default;
};
KELDRIN_JSON_DECLARE(BackupInfo)

struct BackupResult {
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t missing_source_documents = 0;

  bool operator==(const BackupResult&) const = default;
};
KELDRIN_JSON_DECLARE(BackupResult)

}  // namespace keldrin::records
