#include "keldrin/core/import/direct_import.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/temp_files.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;

// Free space kept beside every stored file so an import never fills the clinic's volume.
constexpr std::uint64_t kFreeSpaceReserve = 2'147'483'648;
// The first millisecond of the year 10000: later times cannot be written as a stamp.
constexpr std::uint64_t kLatestDocumentTimeMs = 253'402'300'800'000;
// How far an in-memory read may run past the threshold before a growing source is cut off.
constexpr std::uint64_t kInMemoryReadSlack = 1'048'577;
constexpr std::uint32_t kVideoChunkSize = 1'048'576;
constexpr std::uint32_t kFileChunkSize = 4'194'304;

constexpr std::string_view kReadSourceFailed = "could not read the source file";
constexpr std::string_view kSourceChanged =
    "the file changed while it was being imported, so nothing was stored";
constexpr std::string_view kStoreFailed = "could not be stored";
constexpr std::string_view kIntegrityFailed = "stored file failed its integrity check";
constexpr std::string_view kChecksumMismatch = "checksum mismatch after store";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::import::pipeline");
  return log;
}

std::string extension_of(const std::string& file_name) {
  const std::size_t dot = file_name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = file_name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return {};
  return util::to_lower_full(ext);
}

std::string original_name_of(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return "unknown";
  return name;
}

// Every byte read from the file passes through the digest, so the recorded digest is that of
// what was actually stored, not of a second read.
class HashingFileSource final : public storage::ByteSource {
 public:
  explicit HashingFileSource(const fs::path& path) : file_(path) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = file_.read(out);
    digest_.write(std::span<const std::uint8_t>(out.data(), n));
    return n;
  }
  std::string finish_hex() { return digest_.finish_hex(); }

 private:
  storage::FileSource file_;
  storage::Sha256Sink digest_;
};

using platform::remove_quietly;

std::variant<StoredImport, StoreFailure> store_streamed(const fs::path& source_path,
                                                        const fs::path& stored_path,
                                                        std::uint64_t length,
                                                        const storage::FileKeySet* keys,
                                                        std::uint32_t chunk_size) {
  const std::string name = stored_path.filename().string();
  std::optional<HashingFileSource> source;
  try {
    source.emplace(source_path);
  } catch (const AppError& error) {
    logger()->warn("import: cannot read source {}: read source file: {}", name, error.message());
    return StoreFailure{std::string(kReadSourceFailed)};
  }
  try {
    if (keys) {
      storage::encrypt_and_commit_file(stored_path, *source, length, *keys, chunk_size);
    } else {
      storage::refuse_clear_write_in_encrypted_vault(stored_path);
      const fs::path temp = storage::temp_sibling_path(stored_path);
      try {
        storage::FileSink out(temp, storage::FileSink::Mode::CreateNew);
        std::vector<std::uint8_t> buffer(storage::kBulkPiece);
        std::uint64_t copied = 0;
        // One byte past the length is enough to see that the source grew.
        while (copied <= length) {
          const std::size_t want =
              static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length + 1 - copied));
          const std::size_t n =
              storage::read_full(*source, std::span<std::uint8_t>(buffer.data(), want));
          if (n == 0) break;
          storage::write_all(out, std::span<const std::uint8_t>(buffer.data(), n), "");
          copied += n;
        }
        out.flush_and_close();
        if (copied != length) throw AppError::io(std::string(kSourceChanged));
      } catch (...) {
        ::unlink(temp.c_str());
        throw;
      }
      storage::commit_temp_file(temp, stored_path);
    }
  } catch (const AppError& error) {
    logger()->warn("import: cannot store {}: {}", name, error.text());
    remove_quietly(stored_path);
    return StoreFailure{std::string(kStoreFailed)};
  }
  const std::string digest = source->finish_hex();
  source.reset();

  // Read back from the start; with a key set the envelope is opened chunk by chunk.
  std::optional<std::string> problem;
  try {
    storage::Sha256Sink readback;
    storage::copy_stored_plaintext(stored_path, keys, readback);
    if (readback.finish_hex() != digest) problem = std::string(kChecksumMismatch);
  } catch (const AppError& error) {
    logger()->warn("import: store-verify read failed for {}: {}", name, error.text());
    problem = std::string(kIntegrityFailed);
  }
  if (!problem) return StoredImport{digest, length, true};
  std::error_code ec;
  fs::remove(stored_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger()->error("import: store-verify cleanup failed for {}: failure={}; cleanup={}", name,
                    *problem, ec.message());
    return StoreFailure{std::string(kIntegrityFailed)};
  }
  return StoreFailure{*problem};
}

std::variant<StoredImport, StoreFailure> store_in_memory(const fs::path& source_path,
                                                         const fs::path& stored_path,
                                                         std::uint64_t length,
                                                         std::uint64_t threshold,
                                                         const storage::FileKeySet* keys) {
  const std::string name = stored_path.filename().string();
  std::vector<std::uint8_t> bytes;
  try {
    storage::FileSource source(source_path);
    // Bounded: a source that keeps growing cannot exhaust memory.
    const std::uint64_t cap = std::min<std::uint64_t>(threshold + kInMemoryReadSlack, length + 1);
    bytes.resize(static_cast<std::size_t>(cap));
    bytes.resize(storage::read_full(source, bytes));
  } catch (const AppError& error) {
    logger()->warn("import: cannot read source {}: {}", name, error.message());
    return StoreFailure{std::string(kReadSourceFailed)};
  }
  if (bytes.size() != length) return StoreFailure{std::string(kSourceChanged)};

  const std::string digest = storage::sha256_hex(bytes);
  // Stored pictures are upright by their pixels; a leftover orientation tag would turn them
  // a second time in viewers that honour it.
  std::optional<std::vector<std::uint8_t>> upright = jpeg_exif_orientation(bytes);
  const std::vector<std::uint8_t>& to_store = upright ? *upright : bytes;
  const std::string stored_digest = storage::sha256_hex(to_store);
  try {
    storage::write_stored_file_bytes(stored_path, to_store, keys);
  } catch (const AppError& error) {
    logger()->warn("import: cannot store {}: {}", name, error.text());
    return StoreFailure{std::string(kStoreFailed)};
  }
  std::vector<std::uint8_t> readback;
  try {
    readback = storage::read_stored_file(stored_path, keys);
  } catch (const AppError& error) {
    remove_quietly(stored_path);
    logger()->warn("import: store-verify read failed for {}: {}", name, error.text());
    return StoreFailure{std::string(kIntegrityFailed)};
  }
  if (storage::sha256_hex(readback) != stored_digest) {
    remove_quietly(stored_path);
    return StoreFailure{std::string(kChecksumMismatch)};
  }
  return StoredImport{digest, to_store.size(), false};
}

std::string document_date(const fs::path& source, const std::string& path_text,
                          const ImportFilesRequest& request, const std::string& now) {
  const auto given = request.file_times_ms.find(path_text);
  if (given != request.file_times_ms.end() && given->second < kLatestDocumentTimeMs) {
    return util::format_utc_millis(util::UtcMillis(std::chrono::milliseconds(given->second)));
  }
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(source, ec);
  if (ec) return now;
  return util::format_utc_millis(std::chrono::file_clock::to_sys(modified));
}

}  // namespace

std::string import_result_json(const ImportResult& result) { return json::to_json_text(result); }

bool should_stream_import(std::string_view stored_file_name, std::uint64_t length,
                          std::uint64_t threshold, bool has_keys) {
  const bool video =
      has_keys && jobs::is_video_extension(extension_of(std::string(stored_file_name)));
  return length >= threshold || video;
}

std::variant<StoredImport, StoreFailure> store_imported_file(const fs::path& source,
                                                             const fs::path& stored_path,
                                                             std::uint64_t length,
                                                             std::uint64_t threshold,
                                                             const storage::FileKeySet* keys) {
  const std::string name = stored_path.filename().string();
  if (should_stream_import(name, length, threshold, keys != nullptr)) {
    const bool video = keys != nullptr && jobs::is_video_extension(extension_of(name));
    return store_streamed(source, stored_path, length, keys,
                          video ? kVideoChunkSize : kFileChunkSize);
  }
  return store_in_memory(source, stored_path, length, threshold, keys);
}

DirectImportPictures make_import_picture_derivatives(const fs::path& storage_root,
                                                std::string_view patient_id,
                                                const fs::path& stored_path,
                                                std::string_view stored_file_name,
                                                const storage::FileKeySet* keys) {
  const fs::path patient_folder = storage_root / "patients" / std::string(patient_id);
  const fs::path thumbnails = patient_folder / "thumbnails";
  std::error_code ec;
  fs::create_directories(thumbnails, ec);
  if (ec) {
    logger()->warn("import: cannot create thumbnails dir for {}: {}", stored_file_name,
                   ec.message());
    return {std::nullopt, std::nullopt, "could not prepare the thumbnail folder"};
  }
  Image image;
  DirectImportPictures result;
  try {
    image = load_image_for_thumbnail(stored_path, keys);
    result.thumbnail_file_name = write_thumbnail(image, thumbnails, stored_file_name, keys);
  } catch (const AppError& error) {
    logger()->warn("import: thumbnail generation failed for {}: {}", stored_file_name,
                   error.text());
    return {std::nullopt, std::nullopt, "thumbnail generation failed"};
  }
  try {
    const std::optional<std::string> preview =
        generate_preview(image, patient_folder / "previews", stored_file_name, keys);
    result.preview_state = preview ? 1 : 2;
  } catch (const AppError& error) {
    logger()->warn("import: preview generation failed for {}: {}", stored_file_name, error.text());
  }
  return result;
}

ImportResult import_files_from_disk(const DirectImportContext& context,
                                    const ImportFilesRequest& request) {
  // The id becomes a folder name: anything but a UUID could point outside the patient's folder.
  const util::UuidParse patient = util::parse_uuid(request.patient_id);
  if (!patient) throw AppError::validation("Invalid UUID: " + patient.error);
  const std::string& patient_id = patient.canonical;
  const fs::path patient_folder = context.storage_root / "patients" / patient_id;
  const fs::path originals = patient_folder / "originals";
  std::error_code ec;
  fs::create_directories(originals, ec);
  if (ec) throw AppError::io(ec.message());

  ImportResult result;
  const std::string now = util::format_utc_millis(std::chrono::system_clock::now());
  const storage::FreeSpaceQuery probe = context.free_space
                                            ? storage::FreeSpaceQuery(context.free_space)
                                            : storage::FreeSpaceQuery(storage::free_space_query);

  for (const std::string& path_text : request.file_paths) {
    const fs::path source(path_text);
    const std::string original = original_name_of(source);
    const std::string ext = extension_of(source.filename().native());
    const std::string uuid = util::new_uuid_v4();
    const std::string stored_name = ext.empty() ? uuid : uuid + "." + ext;
    const fs::path stored_path = originals / stored_name;
    auto fail = [&](std::string_view text) {
      result.errors.push_back(fmt::format("{}: {}", original, text));
    };

    std::error_code stat_ec;
    const fs::file_status status = fs::status(source, stat_ec);
    if (stat_ec || !fs::exists(status)) {
      logger()->warn("import: cannot stat source {}: {}", stored_name,
                     stat_ec
                         ? stat_ec.message()
                         : std::make_error_code(std::errc::no_such_file_or_directory).message());
      fail(kReadSourceFailed);
      continue;
    }
    std::uint64_t length = 0;
    if (fs::is_regular_file(status)) {
      length = fs::file_size(source, stat_ec);
      if (stat_ec) {
        logger()->warn("import: cannot stat source {}: {}", stored_name, stat_ec.message());
        fail(kReadSourceFailed);
        continue;
      }
      if (length == 0) {
        fail("the file is empty");
        continue;
      }
    }
    if (const auto refusal =
            storage::ensure_free_disk_space(originals, length, kFreeSpaceReserve, probe)) {
      fail(*refusal);
      continue;
    }
    std::variant<StoredImport, StoreFailure> stored =
        fs::is_regular_file(status) ? store_imported_file(source, stored_path, length,
                                                          context.streaming_threshold, context.keys)
                                    : std::variant<StoredImport, StoreFailure>(
                                          StoreFailure{std::string(kReadSourceFailed)});
    if (const auto* failure = std::get_if<StoreFailure>(&stored)) {
      fail(failure->text);
      continue;
    }
    const StoredImport& file = std::get<StoredImport>(stored);
    const std::string date = document_date(source, path_text, request, now);

    DirectImportPictures picture;
    if (!file.streamed && db::is_image_extension(ext)) {
      picture = make_import_picture_derivatives(context.storage_root, patient_id, stored_path,
                                                stored_name, context.keys);
      if (picture.failure) fail(*picture.failure);
    }

    db::NewDocument row;
    row.patient_id = patient_id;
    row.original_filename = original;
    row.stored_filename = stored_name;
    row.file_type = ext;
    row.mime_type = std::string(jobs::mime_type_for_extension(ext));
    row.document_date = date;
    row.import_date = now;
    row.thumbnail_filename = picture.thumbnail_file_name;
    row.file_size = static_cast<std::int64_t>(file.stored_length);
    const std::string document_id = util::new_uuid_v4();
    try {
      db::document_repository::create_in_transaction(context.pool, document_id, row,
                                                     file.content_sha256);
    } catch (const AppError& error) {
      remove_quietly(stored_path);
      if (picture.thumbnail_file_name)
        remove_quietly(patient_folder / "thumbnails" / *picture.thumbnail_file_name);
      const fs::path preview = patient_folder / "previews" / preview_file_name(stored_name);
      std::error_code preview_ec;
      fs::remove(preview, preview_ec);
      if (preview_ec && preview_ec != std::errc::no_such_file_or_directory) {
        logger()->warn("preview: could not remove the preview of {}: {}", stored_name,
                       preview_ec.message());
      }
      logger()->warn("import: DB insert failed for {}: {}", stored_name, error.text());
      fail("could not save the document record");
      continue;
    }
    ++result.imported;
    result.document_ids.push_back(document_id);

    if (picture.preview_state) {
      try {
        db::document_repository::set_preview_state(context.pool, document_id,
                                                   *picture.preview_state);
      } catch (const AppError& error) {
        logger()->warn("import: could not record the preview of {}: {}", stored_name, error.text());
      }
    }
    std::int64_t tagging_version = 0;
    if (!request.tag_ids.empty()) {
      try {
        db::tag_repository::assign_document_tags(*context.pool, document_id, request.tag_ids, 0);
        tagging_version = 1;
      } catch (const AppError& error) {
        logger()->warn("import: tag assignment failed for {}: {}", stored_name, error.text());
        fail("tag assignment failed");
      }
    }
    if (!request.node_ids.empty()) {
      try {
        db::taxonomy_tagging_repository::set_document_nodes(*context.pool, document_id,
                                                            request.node_ids, tagging_version);
      } catch (const AppError& error) {
        logger()->warn("import: taxonomy assignment failed for {}: {}", stored_name, error.text());
        fail("taxonomy assignment failed");
      }
    }
  }

  if (!request.skip_smart_tags && !result.document_ids.empty()) {
    try {
      db::tag_repository::refresh_smart_tags(*context.pool, patient_id, result.document_ids);
    } catch (const AppError& error) {
      logger()->warn("import: smart-tag assignment failed: {}", error.text());
      result.errors.emplace_back("smart tag assignment failed");
    }
  }
  return result;
}

}  // namespace keldrin::import
