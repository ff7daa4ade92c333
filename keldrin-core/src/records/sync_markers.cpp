#include "keldrin/core/records/sync_markers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/records/sync_failure_code.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {
namespace {

// At most one byte more than a marker may hold, so a larger file is told apart without
// reading it whole; nullopt when the file does not exist.
std::optional<std::string> read_marker_bytes(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw AppError::io("template sync marker could not be read: " + platform::os_error_text(errno));
  }
  std::string bytes;
  char buffer[kMaxSyncMarkerBytes + 1];
  while (bytes.size() <= kMaxSyncMarkerBytes) {
    const ssize_t n = ::read(fd, buffer, kMaxSyncMarkerBytes + 1 - bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw AppError::io("template sync marker could not be read: " +
                         platform::os_error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxSyncMarkerBytes) throw AppError::io(kSyncMarkerTooLarge);
  return bytes;
}

template <class Marker>
std::optional<Marker> read_marker(const std::filesystem::path& file) {
  const std::optional<std::string> bytes = read_marker_bytes(file);
  if (!bytes) return std::nullopt;
  try {
    return json::read_record_from_bytes<Marker>(*bytes);
  } catch (const json::ReadError&) {
    throw AppError::io(kSyncMarkerMalformed);
  }
}

}  // namespace

KELDRIN_JSON_RECORD(SyncMarker, "SyncMarker", req("modifiedMs", &SyncMarker::modified_ms),
                    req("contentSha256", &SyncMarker::content_sha256))

KELDRIN_JSON_RECORD(SyncFailure, "SyncFailure", req("modifiedMs", &SyncFailure::modified_ms),
                    req("contentSha256", &SyncFailure::content_sha256),
                    req("code", &SyncFailure::code), req("atMs", &SyncFailure::at_ms))

std::optional<SyncMarker> read_sync_marker(const std::filesystem::path& file) {
  return read_marker<SyncMarker>(file);
}

std::optional<SyncFailure> read_sync_failure(const std::filesystem::path& file) {
  return read_marker<SyncFailure>(file);
}

}  // namespace keldrin::records
