#pragma once
// The one folder where a stored document may exist as plaintext: `.open-tmp` in the data
// folder, for copies opened in the system's program for their type, handed to an external
// program or staged for the cephalometric program. Its contents are disposable: purged at
// start-up, while the program runs and at exit. Nothing in the database refers to it.
//
// Synchronous blocking file work without state of its own; run it on a blocking worker.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::import {

inline constexpr char kInvalidOpenFilename[] = "invalid stored filename for external open";

struct StagedCopy {
  std::filesystem::path path;
  std::optional<std::filesystem::file_time_type> modified;  // right after staging, when readable
  bool created = false;  // false: an earlier copy of that name was overwritten
};

std::filesystem::path open_temp_dir(const std::filesystem::path& data_folder);
// ValidationError kInvalidOpenFilename unless the name is one safe file name.
void check_open_filename(std::string_view stored_file_name);
// "<name>.enc-tmp-<16 hex digits>" inside `folder`.
std::filesystem::path open_temp_part_path(const std::filesystem::path& folder,
                                          std::string_view stored_file_name);

// Writes plaintext bytes as `.open-tmp/<name>`. IoError "create open-temp dir: …",
// "write open-temp: …"; a failed write removes a file this call created.
StagedCopy copy_to_open_tmp(const std::filesystem::path& data_folder,
                            std::string_view stored_file_name,
                            std::span<const std::uint8_t> plaintext);

// Decrypts the stored file chunk by chunk into a temporary sibling, then publishes it as
// `.open-tmp/<name>`. A failure leaves neither the sibling nor a name this call created; a
// decryption failure keeps its own kind and text.
StagedCopy stage_stored_file_for_program(const std::filesystem::path& data_folder,
                                         std::string_view stored_file_name,
                                         const std::filesystem::path& stored_path,
                                         const storage::FileKeySet* keys);

// After an opener failed: removes a copy this call created and nobody changed since.
void temp_file_guard_drop(const StagedCopy& copy) noexcept;

// A new, empty `.open-tmp/pull-<16 hex digits>` for one launch or sync.
std::filesystem::path create_transient_pull_dir(const std::filesystem::path& data_folder);
// IoError "remove transient dir: …"; a missing folder is fine.
void remove_transient_dir(const std::filesystem::path& folder);

// Empties and removes `.open-tmp`. Every entry is tried; the first failure is thrown after
// the last entry, and `.open-tmp` then stays. A missing folder is success.
void sweep_stale_work_folder(const std::filesystem::path& data_folder);

// Removes the entries of `.open-tmp` last written at least `max_age` ago (a time in the
// future keeps its entry), then `.open-tmp` itself when it is left empty; a missing folder is
// success. A program that does not own the folder (the MCP server, beside a running desktop)
// leaves younger copies to their opener. Every entry is tried; IoError "<n> staged plaintext
// file(s) could not be removed" afterwards when some could not be.
void purge_open_temp_copies(const std::filesystem::path& data_folder, std::chrono::seconds max_age);

}  // namespace keldrin::import
