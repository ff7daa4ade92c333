#include "keldrin/client/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "keldrin/client/transfer_progress.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/unique_fd.hpp"

namespace keldrin::client {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPieceSize = 64 * 1024;
constexpr auto kPieceSilence = 60s;
// A virus scanner or indexer may hold the target for a moment; the move is tried again.
constexpr int kMoveRetries = 10;
constexpr auto kMoveRetryPause = 20ms;

std::string errno_text(int error) { return std::generic_category().message(error); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::filesystem::path part_path_of(const std::filesystem::path& target) {
  std::filesystem::path part = target;
  part += ".part";
  return part;
}

void write_all(int fd, std::span<const char> piece) {
  while (!piece.empty()) {
    const ssize_t written = ::write(fd, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) throw AppError::io("write export file: " + errno_text(errno));
    if (written == 0) throw AppError::io("write export file: nothing was written");
    piece = piece.subspan(static_cast<std::size_t>(written));
  }
}

// Moves the finished part file over the target and makes the move durable.
void publish_part(const std::filesystem::path& part, const std::filesystem::path& target) {
  for (int attempt = 0;; ++attempt) {
    try {
      platform::rename_replace(part, target);
      break;
    } catch (const std::exception& error) {
      if (attempt == kMoveRetries) {
        throw AppError::io(std::string("finalize export file: ") + error.what());
      }
      std::this_thread::sleep_for(kMoveRetryPause);
    }
  }
  try {
    const auto folder = target.parent_path();
    platform::flush_folder(folder.empty() ? std::filesystem::path(".") : folder);
  } catch (const std::exception& error) {
    throw AppError::io(std::string("finalize export file: ") + error.what());
  }
}

}  // namespace

std::uint64_t stream_body_to_sink(StreamedAnswer& answer, const DownloadLimits& limits,
                                  TransferProgress* progress, const DownloadSink& sink) {
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  std::vector<char> buffer(kPieceSize);
  const std::atomic<bool>* cancel_flag = progress ? progress->entry().cancelled.get() : nullptr;
  for (;;) {
    if (limits.total_time_limit &&
        std::chrono::steady_clock::now() - started > *limits.total_time_limit) {
      throw AppError::io("host response exceeded the total time limit");
    }
    if (progress && progress->is_cancelled()) throw transfer_cancelled_error();
    const std::size_t got = answer.read_piece(buffer, kPieceSilence, cancel_flag);
    if (got == 0) break;
    received = saturating_add(received, got);
    if (limits.max_bytes && received > *limits.max_bytes) {
      throw AppError::validation("the download exceeded the maximum allowed size");
    }
    if (limits.declared_length && received > *limits.declared_length) {
      throw AppError::io("the host sent more bytes than it declared, so the file was discarded");
    }
    sink(std::span<const char>(buffer.data(), got));
    if (progress) advance_progress(*progress, got);
  }
  if (limits.declared_length && received != *limits.declared_length) {
    throw AppError::io(
        "the host closed the connection before the file was complete, so it was discarded");
  }
  return received;
}

std::uint64_t download_to_file(StreamedAnswer answer, const DownloadLimits& limits,
                               const std::filesystem::path& target, TransferProgress* progress) {
  const auto part = part_path_of(target);
  platform::UniqueFd file(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) throw AppError::io("create export file: " + errno_text(errno));
  try {
    // A part file left by an earlier run keeps its old mode through O_TRUNC.
    if (::fchmod(file.get(), 0600) != 0) {
      throw AppError::io("create export file: " + errno_text(errno));
    }
    const std::uint64_t written =
        stream_body_to_sink(answer, limits, progress,
                            [&](std::span<const char> piece) { write_all(file.get(), piece); });
    try {
      platform::flush_fd(file.get());
    } catch (const std::exception& error) {
      throw AppError::io(std::string("fsync export file: ") + error.what());
    }
    if (::close(file.release()) != 0) {
      throw AppError::io("flush export file: " + errno_text(errno));
    }
    publish_part(part, target);
    return written;
  } catch (...) {
    file.reset();
    platform::remove_quietly(part);
    throw;
  }
}

}  // namespace keldrin::client
