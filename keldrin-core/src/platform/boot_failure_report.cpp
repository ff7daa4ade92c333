#include "keldrin/core/platform/boot_failure_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/paths.hpp"
#include "keldrin/core/platform/unique_fd.hpp"

namespace keldrin::platform {
namespace {

std::atomic<bool> setup_done{false};

struct ReporterState {
  std::mutex mutex;
  std::optional<std::filesystem::path> data_folder;
  BootFailureNotifier notifier;
};

ReporterState& state() {
  // Never destroyed: a report may run from a terminate handler while statics are torn down.
  static ReporterState* s = new ReporterState();
  return *s;
}

// Writes the whole text to `file`, replacing its content. The final name is opened with
// O_NOFOLLOW: a link planted there is refused rather than written through.
bool write_report(const std::filesystem::path& file, const std::string& text) noexcept {
  try {
    platform::UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    // A report left by an older build may be readable by others; the details need not be.
    ::fchmod(fd.get(), 0600);
    platform::write_all(fd.get(),
                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    platform::flush_fd(fd.get());
    return ::close(fd.release()) == 0;
  } catch (...) {
    // Any failure is one more place the report could not go.
    return false;
  }
}

std::optional<std::filesystem::path> write_into(const std::filesystem::path& folder,
                                                const std::string& text,
                                                bool private_folder) noexcept {
  try {
    if (private_folder) {
      platform::create_private_dir(folder);
    } else {
      std::filesystem::create_directories(folder);
    }
    const std::filesystem::path file = folder / kBootFailureFileName;
    if (write_report(file, text)) return file;
  } catch (...) {
    // A folder that cannot be made is one more place the report could not go; the caller
    // tries the next one and shows the report regardless.
  }
  return std::nullopt;
}

void show_on_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

void record_boot_data_folder(std::filesystem::path data_folder) {
  std::lock_guard lock(state().mutex);
  state().data_folder = std::move(data_folder);
}

void mark_setup_complete() noexcept { setup_done.store(true); }
bool setup_complete() noexcept { return setup_done.load(); }

void set_boot_failure_notifier(BootFailureNotifier notifier) {
  std::lock_guard lock(state().mutex);
  state().notifier = std::move(notifier);
}

std::string compose_boot_failure_report(std::string_view details, std::string_view version,
                                        util::UtcMillis now) {
  std::string report =
      "Keldrin could not finish starting up, so it closed.\n"
      "\n"
      "Do not run initial setup or delete or move the clinic data folder.\n"
      "\n"
      "Please send the details below to support:\n"
      "\n";
  report.append("Keldrin ").append(version).append("\n");
  report.append(util::format_utc_millis(now)).append("\n");
  report.append(details).append("\n");
  return report;
}

bool report_boot_failure(std::string_view details, std::string_view version) noexcept {
  if (setup_complete()) return false;
  try {
    const std::string report = compose_boot_failure_report(
        details, version,
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    std::optional<std::filesystem::path> data_folder;
    BootFailureNotifier notifier;
    {
      std::lock_guard lock(state().mutex);
      data_folder = state().data_folder;
      notifier = state().notifier;
    }

    std::optional<std::filesystem::path> saved;
    std::optional<std::filesystem::path> fallback_folder;
    try {
      fallback_folder = platform::app_data_dir();
    } catch (...) {
      // No home folder to fall back on: the report can still go to the data folder.
    }
    if (data_folder) saved = write_into(*data_folder, report, /*private_folder=*/false);
    if (saved && fallback_folder && *fallback_folder != *data_folder) {
      ::unlink(
          (*fallback_folder / kBootFailureFileName).c_str());  // a stale report; ignore failure
    }
    if (!saved && fallback_folder)
      saved = write_into(*fallback_folder, report, /*private_folder=*/true);

    const std::string shown = saved ? report + "\nSaved to: " + saved->string() : report;
    if (notifier) {
      notifier(shown);
    } else {
      show_on_stderr(shown);
    }
  } catch (...) {
    // The reporter runs while the program is already failing; a failure to report must not
    // replace the failure being reported.
  }
  return true;
}

}  // namespace keldrin::platform
