#include "keldrin/core/import/working_copy.hpp"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/temp_files.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;

std::string random_hex16() {
  std::array<std::uint8_t, 8> raw{};
  util::fill_random(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

fs::path ensure_open_temp(const fs::path& data_folder) {
  const fs::path dir = open_temp_dir(data_folder);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io("create open-temp dir: " + ec.message());
  // Plaintext of patient documents lies here: no other account may list or enter it, also
  // when an older version left the folder open.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw AppError::io("create open-temp dir: " + ec.message());
  return dir;
}

std::optional<fs::file_time_type> modified_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return t;
}

using platform::remove_quietly;

std::string error_text(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppError*>(&error)) return app->message();
  return error.what();
}

}  // namespace

fs::path open_temp_dir(const fs::path& data_folder) { return data_folder / ".open-tmp"; }

void check_open_filename(std::string_view stored_file_name) {
  if (storage::has_path_separator_chars(stored_file_name) ||
      stored_file_name.find('\0') != std::string_view::npos) {
    throw AppError::validation(kInvalidOpenFilename);
  }
}

fs::path open_temp_part_path(const fs::path& folder, std::string_view stored_file_name) {
  return folder / (std::string(stored_file_name) + ".enc-tmp-" + random_hex16());
}

StagedCopy copy_to_open_tmp(const fs::path& data_folder, std::string_view stored_file_name,
                            std::span<const std::uint8_t> plaintext) {
  check_open_filename(stored_file_name);
  const fs::path target = ensure_open_temp(data_folder) / std::string(stored_file_name);
  bool created = true;
  std::optional<storage::FileSink> sink;
  try {
    sink.emplace(target, storage::FileSink::Mode::CreateNew);
  } catch (const std::exception&) {
    created = false;
    try {
      sink.emplace(target, storage::FileSink::Mode::CreateOrTruncate);
    } catch (const std::exception& error) {
      throw AppError::io("write open-temp: " + error_text(error));
    }
  }
  try {
    storage::write_all(*sink, plaintext, "");
    sink->flush_and_close();
  } catch (const std::exception& error) {
    sink.reset();
    if (created) remove_quietly(target);
    throw AppError::io("write open-temp: " + error_text(error));
  }
  return {target, modified_of(target), created};
}

StagedCopy stage_stored_file_for_program(const fs::path& data_folder,
                                         std::string_view stored_file_name,
                                         const fs::path& stored_path,
                                         const storage::FileKeySet* keys) {
  check_open_filename(stored_file_name);
  const fs::path dir = ensure_open_temp(data_folder);
  const fs::path target = dir / std::string(stored_file_name);
  const fs::path part = open_temp_part_path(dir, stored_file_name);
  {
    std::optional<storage::FileSink> sink;
    try {
      sink.emplace(part, storage::FileSink::Mode::CreateOrTruncate);
    } catch (const std::exception& error) {
      throw AppError::io("write open-temp: " + error_text(error));
    }
    try {
      storage::copy_stored_plaintext(stored_path, keys, *sink);
    } catch (const AppError&) {
      sink.reset();
      remove_quietly(part);
      throw;
    }
    try {
      sink->flush_and_close();
    } catch (const std::exception& error) {
      sink.reset();
      remove_quietly(part);
      throw AppError::io("write open-temp: " + error_text(error));
    }
  }
  bool created = false;
  try {
    storage::FileSink claim(target, storage::FileSink::Mode::CreateNew);
    created = true;
  } catch (const std::exception& error) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
      remove_quietly(part);
      throw AppError::io("write open-temp: " + error_text(error));
    }
  }
  try {
    storage::rename_with_retry(part, target);
  } catch (const std::exception& error) {
    remove_quietly(part);
    if (created) remove_quietly(target);
    throw AppError::io("publish open-temp: " + error_text(error));
  }
  return {target, modified_of(target), created};
}

void temp_file_guard_drop(const StagedCopy& copy) noexcept {
  if (!copy.created || !copy.modified) return;
  std::error_code ec;
  const fs::file_time_type now = fs::last_write_time(copy.path, ec);
  if (ec || now != *copy.modified) return;  // changed by the opener or the user: theirs now
  if (!fs::remove(copy.path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    // The path is the user's own temporary copy on this machine, never sent anywhere.
    std::cerr << "Warning: staged plaintext " << copy.path.string()
              << " could not be reclaimed after an opener failure (" << ec.message()
              << "); it remains until the next purge." << std::endl;
  }
}

fs::path create_transient_pull_dir(const fs::path& data_folder) {
  const fs::path dir = ensure_open_temp(data_folder) / ("pull-" + random_hex16());
  std::error_code ec;
  if (!fs::create_directory(dir, ec)) {
    throw AppError::io("create transient dir: " + (ec ? ec.message() : std::string("File exists")));
  }
  return dir;
}

void remove_transient_dir(const fs::path& folder) {
  try {
    platform::remove_tree_no_follow(folder);
  } catch (const std::exception& error) {
    throw AppError::io("remove transient dir: " + error_text(error));
  }
}

namespace {

struct SweepOutcome {
  std::optional<AppError> first;
  std::uint64_t failed = 0;
};

// Removes the entries of `.open-tmp` for which `due` holds, then the folder when nothing is
// left in it. Every entry is tried; failures are counted and the first kept.
SweepOutcome sweep_open_temp(const fs::path& data_folder,
                             const std::function<bool(const fs::path&)>& due) {
  SweepOutcome outcome;
  const fs::path dir = open_temp_dir(data_folder);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return outcome;
  if (ec) {
    outcome.first = AppError::io("read open-temp dir: " + ec.message());
    outcome.failed = 1;
    return outcome;
  }
  bool kept = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (!outcome.first) outcome.first = AppError::io("read open-temp dir: " + ec.message());
      ++outcome.failed;
      return outcome;
    }
    if (!due(it->path())) {
      kept = true;
      continue;
    }
    try {
      platform::remove_tree_no_follow(it->path());
    } catch (const AppError& error) {
      if (!outcome.first) outcome.first = error;
      ++outcome.failed;
    }
  }
  if (outcome.failed > 0 || kept) return outcome;
  if (!fs::remove(dir, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    outcome.first = AppError::io("remove open-temp dir: " + ec.message());
  }
  return outcome;
}

}  // namespace

void sweep_stale_work_folder(const fs::path& data_folder) {
  SweepOutcome outcome = sweep_open_temp(data_folder, [](const fs::path&) { return true; });
  if (outcome.first) throw *outcome.first;
}

void purge_open_temp_copies(const fs::path& data_folder, std::chrono::seconds max_age) {
  const auto now = std::chrono::system_clock::now();
  const SweepOutcome outcome = sweep_open_temp(data_folder, [&](const fs::path& entry) {
    // The entry's own time (lstat), not a link target's: a link is removed as itself.
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return false;
    const auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    // A time in the future (a clock set back) never makes a copy old enough to go.
    return written <= now && now - written >= max_age;
  });
  if (outcome.failed > 0) {
    throw AppError::io(std::to_string(outcome.failed) +
                       " staged plaintext file(s) could not be removed");
  }
}

}  // namespace keldrin::import
