#include "keldrin/core/storage/temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

// Fresh names drawn before write_temp_sibling gives up: with 64 random bits a taken name
// means something else is creating files of that form, not bad luck.
constexpr int kTempNameAttempts = 4;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::stored_file");
  return log;
}

AppError write_file_error(int errno_value) {
  return AppError::io(
      fmt::format("write file {}: {}", util::Redacted{}, platform::os_error_text(errno_value)));
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

fs::path temp_sibling_path(const fs::path& destination) {
  std::string name = destination.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) name = "file";
  std::array<std::uint8_t, 8> random{};
  util::fill_random(random);
  name += kTempMarker;
  name += util::hex_lower(random);
  return destination.parent_path() / name;
}

fs::path write_temp_sibling(const fs::path& destination, std::span<const std::uint8_t> bytes) {
  fs::path temp;
  platform::UniqueFd fd;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kTempNameAttempts && !fd; ++attempt) {
    temp = temp_sibling_path(destination);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) break;
    last_error = errno;
    if (last_error != EEXIST) break;  // only a taken name is worth another draw
  }
  if (!fd) throw write_file_error(last_error);

  try {
    try {
      platform::write_all(fd.get(), bytes);
      platform::flush_fd(fd.get());
    } catch (const platform::OsError& error) {
      throw write_file_error(error.code());
    }
    if (::close(fd.release()) != 0) throw write_file_error(errno);
  } catch (...) {
    fd.reset();
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

void rename_with_retry(const fs::path& from, const fs::path& to) {
  for (int attempt = 1;; ++attempt) {
    try {
      platform::rename_replace(from, to);
      return;
    } catch (const platform::OsError&) {
      if (attempt >= kCommitAttempts) throw;
      std::this_thread::sleep_for(kCommitPause);
    }
  }
}

void commit_with_retry(const fs::path& temp, const fs::path& destination) {
  try {
    rename_with_retry(temp, destination);
  } catch (const platform::OsError& error) {
    ::unlink(temp.c_str());
    throw AppError::io(fmt::format("commit file {}: {}", util::Redacted{}, error.message()));
  }
  try {
    platform::flush_folder(folder_of(destination));
  } catch (const AppError& error) {
    // The new content is in place and whole; only its survival of a power cut is unsure.
    logger()->warn("stored file folder flush failed; kind={} cause={}", app_error_kind(error),
                   util::Redacted{});
  }
}

void sweep_stale_temp_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    // Names that are not valid UTF-8 are judged by their bytes; the marker is ASCII.
    if (path.filename().native().find(kTempMarker) == std::string::npos) continue;
    std::error_code time_ec;
    const fs::file_time_type written = fs::last_write_time(path, time_ec);
    if (time_ec || written > now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written);
    if (age < kStaleTempAge) continue;
    try {
      platform::remove_file(path);
    } catch (const AppError&) {
      // Housekeeping only; the next sweep tries again.
    }
  }
}

}  // namespace keldrin::storage
