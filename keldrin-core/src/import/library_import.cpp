#include "keldrin/core/import/library_import.hpp"

#include <spdlog/spdlog.h>

#include <limits>
#include <system_error>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/documents/library_documents.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::import::library");
  return log;
}

using platform::remove_quietly;

// Feeds every byte read through it into a digest.
class HashingSource final : public storage::ByteSource {
 public:
  explicit HashingSource(storage::ByteSource& inner) : inner_(inner) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = inner_.read(out);
    if (n > 0) digest.write(out.first(n));
    return n;
  }
  storage::Sha256Sink digest;

 private:
  storage::ByteSource& inner_;
};

std::string display_name_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return "unknown";
  return name;
}

std::string title_of(const fs::path& path, const std::string& display_name) {
  const std::string stem = path.stem().string();
  if (stem.empty() || !util::is_valid_utf8(stem)) return display_name;
  return stem;
}

bool is_unique_hash_refusal(const AppError& error) {
  const std::string text = error.text();
  return text.find("UNIQUE") != std::string::npos && text.find("content_hash") != std::string::npos;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_whole_file_bounded(const fs::path& path,
                                                                 std::uint64_t bound,
                                                                 std::uint64_t expected) {
  constexpr std::uint64_t kSlack = 1'048'577;
  const std::uint64_t cap = bound > std::numeric_limits<std::uint64_t>::max() - kSlack
                                ? std::numeric_limits<std::uint64_t>::max()
                                : bound + kSlack;
  storage::FileSource source(path);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, bound)));
  std::vector<std::uint8_t> piece(1'048'576);
  while (bytes.size() < cap) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), cap - bytes.size()));
    const std::size_t n = source.read(std::span(piece).first(want));
    if (n == 0) break;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (bytes.size() >= cap || bytes.size() != expected) return std::nullopt;
  return bytes;
}

std::string store_source_file_verified(const fs::path& source, const fs::path& destination,
                                       std::uint64_t expected_size,
                                       const storage::FileKeySet* keys) {
  storage::FileSource file(source);
  HashingSource hashing(file);
  if (keys != nullptr) {
    storage::encrypt_and_commit_file(destination, hashing, expected_size, *keys,
                                     storage::kImportChunkSize);
  } else {
    storage::refuse_clear_write_in_encrypted_vault(destination);
    const fs::path temp = destination.parent_path() /
                          (destination.filename().string() + ".enc-tmp-" + util::new_uuid_v4());
    try {
      storage::FileSink sink(temp, storage::FileSink::Mode::CreateNew);
      storage::copy_exact_payload(hashing, sink, expected_size);
      std::uint8_t extra = 0;
      if (hashing.read(std::span(&extra, 1)) != 0) throw storage::source_changed_error();
      sink.flush_and_close();
      platform::rename_replace(temp, destination);
      platform::flush_folder(destination.parent_path());
    } catch (const AppError& error) {
      remove_quietly(temp);
      if (error.message() == "the file is truncated mid-blob")
        throw storage::source_changed_error();
      throw;
    }
  }
  const std::string digest = hashing.digest.finish_hex();
  bool matches = false;
  try {
    matches = verify_stored_digest(destination, digest, keys);
  } catch (const AppError&) {
    remove_quietly(destination);
    throw;
  }
  if (!matches) {
    remove_quietly(destination);
    throw AppError::io(kChecksumMismatchAfterStore);
  }
  return digest;
}

records::ImportResult import_library_files(const LibraryImportRequest& request,
                                           const LibrarySteps& steps) {
  const fs::path originals = request.data_folder / "library" / "originals";
  {
    std::error_code ec;
    fs::create_directories(originals, ec);
    if (ec) throw AppError::io(ec.message());
  }
  const fs::path thumbnails = request.data_folder / "library" / "thumbnails";
  records::ImportResult result;
  for (const std::string& source_text : request.source_paths) {
    const fs::path source(source_text);
    const std::string display = display_name_of(source);
    const std::string extension = util::lowercase_extension(source);
    const std::string id = util::new_uuid_v4();
    const std::string stored_name = extension.empty() ? id : id + "." + extension;
    const fs::path stored_path = originals / stored_name;
    auto fail = [&](const std::string& reason) {
      result.errors.push_back(display + ": " + reason);
    };

    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    std::uint64_t size = 0;
    if (!ec) size = fs::is_regular_file(status) ? fs::file_size(source, ec) : 0;
    if (ec) {
      logger()->warn("library import: cannot stat source {}: {}", stored_name, ec.message());
      fail("could not read the source file");
      continue;
    }
    if (fs::is_regular_file(status) && size == 0) {
      fail("the file is empty");
      continue;
    }
    const jobs::FreeSpaceProbe probe = [&](const fs::path& p) {
      return request.free_space ? request.free_space(p) : std::optional<std::uint64_t>{};
    };
    if (auto refusal =
            jobs::ensure_free_disk_space(originals, size, kLibraryFreeSpaceReserve, probe)) {
      fail(*refusal);
      continue;
    }

    std::string content_hash;
    std::uint64_t stored_size = size;
    std::optional<std::string> thumbnail_name;
    std::int64_t thumb_pipeline = 1;
    if (size < request.in_memory_limit) {
      std::optional<std::vector<std::uint8_t>> bytes;
      try {
        bytes = read_whole_file_bounded(source, request.in_memory_limit, size);
      } catch (const AppError& error) {
        logger()->warn("library import: cannot read source {}: {}", stored_name, error.text());
        fail("could not read the source file");
        continue;
      }
      if (!bytes) {
        fail(kFileChangedNothingStored);
        continue;
      }
      LibraryDigests digests;
      try {
        digests = digest_library_bytes(std::move(*bytes), steps.reset_orientation);
      } catch (const std::exception& failure) {
        logger()->warn("library import: hash task panicked for {}: {}", stored_name,
                       failure.what());
        fail("could not be stored");
        continue;
      }
      try {
        bool duplicate =
            db::library_repository::find_by_hash(*request.pool, digests.stored_sha256).has_value();
        if (!duplicate && digests.source_sha256) {
          duplicate = db::library_repository::find_by_hash(*request.pool, *digests.source_sha256)
                          .has_value();
        }
        if (duplicate) {
          fail("already in the library");
          continue;
        }
      } catch (const AppError& error) {
        logger()->warn("library import: duplicate probe failed for {}: {}", stored_name,
                       error.text());
        fail("could not be checked for duplicates");
        continue;
      }
      stored_size = digests.bytes.size();
      content_hash = digests.stored_sha256;
      std::optional<LibraryStoreFailure> failure;
      try {
        failure = store_and_verify_library_file(
            {stored_path, std::move(digests.bytes), digests.stored_sha256, request.keys});
      } catch (const std::exception& panic) {
        remove_quietly(stored_path);
        logger()->warn("library import: store task panicked for {}: {}", stored_name, panic.what());
        fail("could not be stored");
        continue;
      }
      if (failure) {
        if (failure->written) remove_quietly(stored_path);
        logger()->warn("library import: store/verify failed for {}: {}", stored_name,
                       failure->error.text());
        fail("could not be stored");
        continue;
      }
      if (jobs::is_image_extension(extension)) {
        std::error_code dir_ec;
        fs::create_directories(thumbnails, dir_ec);
        if (dir_ec) {
          logger()->warn("library import: cannot create thumbnails dir for {}: {}", stored_name,
                         dir_ec.message());
          fail("could not prepare the thumbnail folder");
        } else if (steps.thumbnail) {
          try {
            thumbnail_name = steps.thumbnail(stored_path, thumbnails, stored_name, request.keys);
          } catch (const AppError& error) {
            logger()->warn("library import: thumbnail failed for {}: {}", stored_name,
                           error.text());
            fail("thumbnail generation failed");
          } catch (const std::exception& panic) {
            logger()->warn("library import: thumbnail task panicked for {}: {}", stored_name,
                           panic.what());
            fail("thumbnail generation failed");
          }
        }
        if (!thumbnail_name) thumb_pipeline = 0;
      }
    } else {
      try {
        content_hash = store_source_file_verified(source, stored_path, size, request.keys);
      } catch (const platform::OsError& error) {
        logger()->warn("library import: cannot read source {}: {}", stored_name, error.text());
        fail("could not read the source file");
        continue;
      } catch (const AppError& error) {
        logger()->warn("library import: store/verify failed for {}: {}", stored_name,
                       error.message());
        fail("could not be stored");
        continue;
      }
    }

    db::NewLibraryDocument row;
    row.title = title_of(source, display);
    row.original_filename = display;
    row.stored_filename = stored_name;
    row.file_type = extension;
    row.mime_type = library_mime_type(extension);
    row.file_size = static_cast<std::int64_t>(stored_size);
    row.content_hash = content_hash;
    row.thumbnail_filename = thumbnail_name;
    row.thumb_pipeline = thumb_pipeline;
    row.id = id;
    try {
      db::library_repository::create(*request.pool, row);
      ++result.imported;
    } catch (const AppError& error) {
      remove_quietly(stored_path);
      if (thumbnail_name) remove_quietly(thumbnails / *thumbnail_name);
      if (is_unique_hash_refusal(error)) {
        fail("already in the library");
      } else {
        logger()->warn("library import: DB insert failed for {}: {}", stored_name, error.text());
        fail("could not be recorded");
      }
    }
  }
  return result;
}

}  // namespace keldrin::import
