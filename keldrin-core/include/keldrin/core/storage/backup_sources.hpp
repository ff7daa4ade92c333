#pragma once
// Which store files go into a portable backup and under which names: the walk of the
// clinic folders "patients", "library" and "templates", the per-file stamps of a change
// baseline, the filters a backup narrows the list with, and the commit of a finished file.
// Pure file-system reads apart from commit_backup_file; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/storage/portable_backup_format.hpp"

namespace keldrin::storage {

struct BackupSource {
  std::string entry_name;  // relative to the data folder, "/" between components
  std::filesystem::path path;
  std::uint64_t size = 0;  // as the listing reports it (the stored, maybe encrypted, length)
};

using NameSet = std::set<std::string>;

// Appends the files below `folder`, depth first in listing order. Links are skipped, files
// named with ".enc-tmp-" (still being written by the store) are skipped, and a patient's
// "previews" folder is not walked. IoError "read backup source directory …: …",
// "portable backup I/O: …", "strip prefix: …".
void collect_backup_sources(const std::filesystem::path& folder,
                            const std::filesystem::path& data_folder,
                            std::vector<BackupSource>& out, bool missing_is_error);
// "patients", "library", "templates" of the data folder, each skipped when absent.
void collect_clinic_sources(const std::filesystem::path& data_folder,
                            std::vector<BackupSource>& out, bool missing_is_error);
void collect_clinic_sources_plain(const std::filesystem::path& data_folder,
                                  std::vector<BackupSource>& out);

// Stamps of every source file; files gone since the walk are left out. IoError "inspect
// backup source …: …".
BaselineStamps scan_backup_source_stamps(const std::filesystem::path& data_folder);

bool is_pruned_patient_entry(std::string_view name, const NameSet& pruned_patients);
bool keep_entry_for_backup(const std::string& name, const std::optional<NameSet>& change_set,
                           const std::optional<NameSet>& base_set);
void drop_pruned_patients(const NameSet& pruned_now, NameSet& carried,
                          const std::optional<NameSet>& base_set, NameSet& vanished,
                          NameSet& pruned_patients);

// Renames the finished temporary file over `final_path`: 11 attempts, 20 ms apart. IoError
// "commit backup file …: …".
void commit_backup_file(const std::filesystem::path& temporary,
                        const std::filesystem::path& final_path);

}  // namespace keldrin::storage
