#include "keldrin/core/storage/backup_sources.hpp"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/redacted.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;
namespace {

// The clinic folders a backup carries, in the order their files appear in it.
constexpr std::string_view kClinicFolders[] = {"patients", "library", "templates"};
// A file the encrypted store is still writing carries this in its name until committed.
constexpr std::string_view kStoreTempMarker = ".enc-tmp-";
// Renames of backup files: attempts in all, and the pause between them.
constexpr int kCommitAttempts = 11;
constexpr auto kCommitPause = std::chrono::milliseconds(20);

struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

std::string relative_name(const fs::path& path, const fs::path& data_folder) {
  const std::string full = path.generic_string();
  std::string root = data_folder.generic_string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 ||
      full[root.size()] != '/') {
    throw AppError::io("strip prefix: the path is not inside the data folder");
  }
  std::string name = full.substr(root.size() + 1);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// patients/<id>/previews: three components, first "patients", third "previews".
bool is_patient_previews(const std::string& relative) {
  const auto first = relative.find('/');
  if (first == std::string::npos || relative.compare(0, first, "patients") != 0) return false;
  const auto second = relative.find('/', first + 1);
  if (second == std::string::npos || second == first + 1) return false;
  return relative.substr(second + 1) == "previews";
}

}  // namespace

void collect_backup_sources(const fs::path& folder, const fs::path& data_folder,
                            std::vector<BackupSource>& out, bool missing_is_error) {
  std::unique_ptr<DIR, DirClose> dir(::opendir(folder.c_str()));
  if (!dir) {
    const int error = errno;
    if (!missing_is_error && error == ENOENT) return;
    throw AppError::io(fmt::format("read backup source directory {}: {}", util::Redacted{folder},
                                   platform::os_error_text(error)));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw backup_io_error(platform::os_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      throw backup_io_error(platform::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (is_patient_previews(relative_name(path, data_folder))) continue;
      collect_backup_sources(path, data_folder, out, missing_is_error);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (name.find(kStoreTempMarker) != std::string_view::npos) continue;
    out.push_back({relative_name(path, data_folder), path, static_cast<std::uint64_t>(st.st_size)});
  }
}

void collect_clinic_sources(const fs::path& data_folder, std::vector<BackupSource>& out,
                            bool missing_is_error) {
  for (const std::string_view folder : kClinicFolders) {
    const fs::path path = data_folder / std::string(folder);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    collect_backup_sources(path, data_folder, out, missing_is_error);
  }
}

void collect_clinic_sources_plain(const fs::path& data_folder, std::vector<BackupSource>& out) {
  collect_clinic_sources(data_folder, out, false);
}

BaselineStamps scan_backup_source_stamps(const fs::path& data_folder) {
  std::vector<BackupSource> sources;
  collect_clinic_sources_plain(data_folder, sources);
  BaselineStamps stamps;
  for (const BackupSource& source : sources) {
    struct stat st {};
    if (::stat(source.path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      throw AppError::io(fmt::format("inspect backup source {}: {}", util::Redacted{source.path},
                                     platform::os_error_text(errno)));
    }
    std::uint64_t mtime = 0;
    if (st.st_mtim.tv_sec >= 0) {
      mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
              static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    }
    stamps[source.entry_name] = {static_cast<std::uint64_t>(st.st_size), mtime};
  }
  return stamps;
}

bool is_pruned_patient_entry(std::string_view name, const NameSet& pruned_patients) {
  constexpr std::string_view kPrefix = "patients/";
  if (pruned_patients.empty() || !name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  return pruned_patients.contains(std::string(rest));
}

bool keep_entry_for_backup(const std::string& name, const std::optional<NameSet>& change_set,
                           const std::optional<NameSet>& base_set) {
  if (!change_set) return true;
  if (change_set->contains(name)) return true;
  return base_set.has_value() && (base_set->empty() || !base_set->contains(name));
}

void drop_pruned_patients(const NameSet& pruned_now, NameSet& carried,
                          const std::optional<NameSet>& base_set, NameSet& vanished,
                          NameSet& pruned_patients) {
  for (const std::string& patient : pruned_now) {
    pruned_patients.insert(patient);
    const std::string prefix = "patients/" + patient + "/";
    std::erase_if(carried, [&](const std::string& name) { return name.starts_with(prefix); });
    if (base_set) {
      for (const std::string& name : *base_set) {
        if (name.starts_with(prefix)) vanished.insert(name);
      }
    }
  }
}

void commit_backup_file(const fs::path& temporary, const fs::path& final_path) {
  std::string last;
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kCommitPause);
    try {
      platform::rename_replace(temporary, final_path);
      return;
    } catch (const AppError& error) {
      last = error.message();
    }
  }
  throw AppError::io(fmt::format("commit backup file {}: {}", util::Redacted{final_path}, last));
}

}  // namespace keldrin::storage
