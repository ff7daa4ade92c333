#pragma once
// The two marker files of a staged template copy: `.synced` (the copy was synchronised) and
// `.sync-failure` (an attempt failed), each a small JSON record in the copy's staging folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "keldrin/core/records/templates.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// `.synced`: the staged file's modification time and content digest (lower-case hex
// SHA-256) when it was synchronised. The reader checks neither the digest's form nor the time.
struct SyncMarker {
  std::uint64_t modified_ms = 0;
  std::string content_sha256;

  bool operator==(const SyncMarker&) const = default;
};
KELDRIN_JSON_DECLARE(SyncMarker)

// `.sync-failure`: the same two values, why the synchronisation failed and when.
struct SyncFailure {
  std::uint64_t modified_ms = 0;
  std::string content_sha256;
  SyncFailureCode code = SyncFailureCode::Io;
  std::uint64_t at_ms = 0;

  bool operator==(const SyncFailure&) const = default;
};
KELDRIN_JSON_DECLARE(SyncFailure)

// A marker is never larger than this; a bigger file is not one of ours.
inline constexpr std::size_t kMaxSyncMarkerBytes = 4096;
inline constexpr char kSyncMarkerTooLarge[] = "template sync marker is too large";
inline constexpr char kSyncMarkerMalformed[] = "template sync marker is malformed";

// The marker in that file, or nullopt when there is none. A file over kMaxSyncMarkerBytes
// is IoError kSyncMarkerTooLarge whatever it holds; one that does not read as the record is
// IoError kSyncMarkerMalformed (the reading error behind it is dropped); any other failure
// to open or read is its own IoError.
std::optional<SyncMarker> read_sync_marker(const std::filesystem::path& file);
std::optional<SyncFailure> read_sync_failure(const std::filesystem::path& file);

}  // namespace keldrin::records
