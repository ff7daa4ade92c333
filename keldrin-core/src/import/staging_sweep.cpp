#include "keldrin/core/import/staging_sweep.hpp"

#include <system_error>

#include "keldrin/core/platform/files.hpp"

namespace keldrin::import {

std::uint64_t sweep_stale_staging(const StaleSweepRequest& request) noexcept {
  if (request.skip) return 0;
  std::uint64_t removed = 0;
  try {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(request.folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const std::string name = entry.path().filename().string();
      if (!request.keep.empty() && request.keep.count(name) != 0) continue;
      std::error_code entry_ec;
      const fs::file_time_type written = entry.last_write_time(entry_ec);
      if (entry_ec) continue;
      const auto written_at = fs::file_time_type::clock::to_sys(written);
      if (written_at > request.now) continue;
      if (std::chrono::floor<std::chrono::seconds>(request.now - written_at) < kStaleStagingAge)
        continue;
      // Only real folders are staging entries; a stray file or link is not ours to judge.
      if (!entry.is_directory(entry_ec) || entry.is_symlink(entry_ec)) continue;
      try {
        platform::remove_tree_no_follow(entry.path());
        ++removed;
      } catch (const std::exception&) {
        // Left for the next reconciliation.
      }
    }
  } catch (const std::exception&) {
    // A listing that fails part-way still reports what it removed.
  }
  return removed;
}

}  // namespace keldrin::import
