// Reads of stored files (whole, conditional, ranged, library, model stream), exports of
// originals to the user's files and decrypted copies for outside programs.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/document_reads.hpp"
#include "keldrin/core/import/working_copy.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/service/model_source.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRangeCap = 8'388'608;
constexpr std::uint64_t kExternalCopyReserve = 2'147'483'648ULL;
constexpr std::size_t kSettingsFileCap = 1'048'576;
constexpr std::string_view kPreviewSuffix = "_preview.jpg";

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

AppError chunked_refusal() {
  return AppError::validation(
      "cannot read: this document is stored in the chunked (streaming) envelope and cannot be "
      "read into memory. Open it externally on the clinic host instead.");
}

// A header that cannot be read is left to the read itself to report.
void refuse_chunked(const fs::path& path) {
  bool chunked = false;
  try {
    chunked = storage::detect_envelope_version(path) == storage::kChunkedEnvelopeVersion;
  } catch (const AppError&) {
  }
  if (chunked) throw chunked_refusal();
}

// The plaintext of a whole stored file, or nullopt when the file is missing. Whole-file reads
// hold the plaintext in memory, so the chunked envelope (made for files too large for that) is
// refused; a read failure of a file that is there is answered as it is.
std::optional<records::Bytes> read_whole_stored_file(const fs::path& path,
                                                     const storage::FileKeySet* keys) {
  refuse_chunked(path);
  try {
    return storage::read_stored_file(path, keys);
  } catch (const AppError& error) {
    if (error.kind() != ErrorKind::IoError || metadata_readable(path)) throw;
  }
  return std::nullopt;
}

// The last byte a ranged read may answer: at most kRangeCap bytes from `start`, saturating
// instead of wrapping near the top of the 64-bit range.
std::uint64_t clamp_range_end(std::uint64_t start, std::uint64_t end) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bound = start > kMax - kRangeCap ? kMax - 1 : start + kRangeCap - 1;
  return std::min(end, bound);
}

// The model viewer's limit from the settings file; absent, unreadable or out-of-range
// settings give the default.
std::uint64_t model_viewer_limit(const fs::path& data_root) {
  try {
    const auto text =
        platform::read_file_if_exists(config::settings_file_path(data_root), kSettingsFileCap);
    if (!text) return model_viewer_size_limit(std::nullopt);
    const json::Value settings =
        json::parse(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    const json::Value* value = settings.find("modelViewerMaxInputMiB");
    if (value == nullptr) return model_viewer_size_limit(std::nullopt);
    if (value->type() != json::Type::Number) return model_viewer_size_limit(std::nullopt);
    if (value->number_kind() == json::NumberKind::Unsigned) {
      const std::uint64_t mib = value->as_unsigned();
      return model_viewer_size_limit(
          mib > 2048 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(mib)));
    }
    return model_viewer_size_limit(std::nullopt);
  } catch (const std::exception& error) {
    local_service_log()->warn("model viewer limit: settings unreadable, using the default error={}",
                              error.what());
    return model_viewer_size_limit(std::nullopt);
  }
}

std::optional<std::chrono::system_clock::time_point> modified_time(const fs::path& path) {
  std::error_code error;
  const auto time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(time));
}

}  // namespace

// ---- Whole-file reads ----

void LocalService::repair_missing_preview(std::string_view patient_id,
                                          std::string_view stored) const {
  if (stored.size() <= kPreviewSuffix.size() || !stored.ends_with(kPreviewSuffix)) return;
  const std::string_view stem = stored.substr(0, stored.size() - kPreviewSuffix.size());
  const bool plain_stem = std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain_stem) return;
  try {
    auto connection = pool_->acquire();
    const auto id = connection.query_optional<std::string>(
        "SELECT id FROM documents WHERE patient_id = ?1 AND (stored_filename = ?2 OR "
        "stored_filename LIKE ?2 || '.%') AND preview_state = ?3 LIMIT 1",
        patient_id, stem, db::kPreviewPresent);
    if (!id) return;
    // Back to pending: the preview backfill makes it again. The state guard leaves a row
    // alone that another writer changed meanwhile.
    connection.execute(
        "UPDATE documents SET preview_state = ?1 WHERE id = ?2 AND preview_state = ?3",
        db::kPreviewPending, *id, db::kPreviewPresent);
  } catch (const AppError& error) {
    local_service_log()->warn("preview: could not reset a missing preview's state: {}",
                              error.what());
  }
}

records::Bytes LocalService::read_document_file(std::string patient_id, std::string kind,
                                                std::string stored_filename) const {
  if (kind != "originals" && kind != "thumbnails" && kind != "previews") {
    throw AppError::validation("kind must be 'originals', 'thumbnails' or 'previews'");
  }
  refuse_path_chars(patient_id, "patient_id");
  refuse_path_chars(stored_filename, "stored");
  const fs::path path = patient_folder(data_root_, patient_id) / kind / stored_filename;
  const storage::FileKeySet* keys = require_file_keys();
  if (auto bytes = read_whole_stored_file(path, keys)) return std::move(*bytes);
  if (kind == "previews") repair_missing_preview(patient_id, stored_filename);
  throw AppError::not_found("file not found: " + kind + "/" + stored_filename);
}

records::CachedFileRead LocalService::read_document_file_cached(
    std::string patient_id, std::string kind, std::string stored_filename,
    std::optional<std::string> if_none_match) const {
  if (kind != "thumbnails" && kind != "previews") {
    throw AppError::validation("kind must be 'thumbnails' or 'previews'");
  }
  refuse_path_chars(patient_id, "patient_id");
  refuse_path_chars(stored_filename, "stored");
  require_file_keys();
  const fs::path path = patient_folder(data_root_, patient_id) / kind / stored_filename;
  const auto before = util::stored_file_etag(path, stored_filename);
  if (before && if_none_match && util::etag_matches(*if_none_match, *before)) {
    return {records::CachedFileRead::NotModified{*before}};
  }
  records::Bytes bytes = read_document_file(patient_id, kind, stored_filename);
  // A file replaced during the read must not be labelled with a validator that describes
  // other bytes.
  const auto after = util::stored_file_etag(path, stored_filename);
  std::optional<std::string> validator;
  if (before && after && *before == *after) validator = after;
  return {records::CachedFileRead::Fresh{std::move(bytes), std::move(validator)}};
}

records::DocumentRange LocalService::read_document_range(std::string patient_id,
                                                         std::string stored_filename,
                                                         std::uint64_t start,
                                                         std::uint64_t end) const {
  refuse_path_chars(patient_id, "patient_id");
  refuse_path_chars(stored_filename, "stored");
  const fs::path path = patient_folder(data_root_, patient_id) / "originals" / stored_filename;
  if (!metadata_readable(path)) {
    throw AppError::not_found("file not found: originals/" + stored_filename);
  }
  const storage::FileKeySet* keys = require_file_keys();
  import::RangeRead range =
      import::read_original_range(path, start, clamp_range_end(start, end), keys);
  return {std::move(range.bytes), range.first, range.last, range.total_length};
}

records::Bytes LocalService::read_library_file(std::string kind,
                                               std::string stored_filename) const {
  if (kind != "originals" && kind != "thumbnails") {
    throw AppError::validation("kind must be 'originals' or 'thumbnails'");
  }
  refuse_path_chars(stored_filename, "stored");
  const fs::path path = data_root_ / "library" / kind / stored_filename;
  const storage::FileKeySet* keys = require_file_keys();
  if (auto bytes = read_whole_stored_file(path, keys)) return std::move(*bytes);
  throw AppError::not_found("file not found: library/" + kind + "/" + stored_filename);
}

ModelStream LocalService::open_model_stream(std::string patient_id, std::string document_id) const {
  refuse_path_chars(patient_id, "patient_id");
  std::string stored_filename;
  std::string file_type;
  std::int64_t file_size = 0;
  {
    auto connection = pool_->acquire();
    auto statement = connection.prepare(
        "SELECT stored_filename, file_type, file_size FROM documents WHERE id = ? AND "
        "patient_id = ?");
    statement.bind_all(document_id, patient_id);
    if (!statement.step()) {
      throw AppError::not_found("the model source document does not exist");
    }
    stored_filename = statement.column<std::string>(0);
    file_type = statement.column<std::string>(1);
    file_size = statement.column<std::int64_t>(2);
  }
  std::transform(file_type.begin(), file_type.end(), file_type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if ((file_type != "stl" && file_type != "ply") || file_size < 0) {
    throw AppError::validation("the source must be an STL or PLY document");
  }
  refuse_path_chars(stored_filename, "stored");
  const fs::path path = patient_folder(data_root_, patient_id) / "originals" / stored_filename;
  const std::uint64_t limit = model_viewer_limit(data_root_);
  util::check_model_viewer_input_size(static_cast<std::uint64_t>(file_size), limit);
  const storage::FileKeySet* keys = require_file_keys();

  const std::uint64_t length =
      check_model_source({path, keys, limit, static_cast<std::uint64_t>(file_size)});
  auto [sender, receiver] = make_model_chunk_channel(kModelChannelCapacity);
  // The producer keeps its own reference to the key set: the stream may outlive the call.
  std::thread([path, key_set = file_keys_, length, sender = std::move(sender)]() mutable {
    pump_model_chunks(path, key_set.get(), length, std::move(sender));
  }).detach();
  return ModelStream{std::move(receiver), length};
}

// ---- Exports and copies for outside programs ----

std::uint64_t LocalService::export_original_to_file(std::string patient_id, std::string kind,
                                                    std::string stored_filename,
                                                    std::string destination) const {
  const fs::path target(destination);
  storage::check_export_destination_name(stored_filename, target);
  if (kind != "originals" && kind != "thumbnails") {
    throw AppError::validation("kind must be 'originals' or 'thumbnails'");
  }
  refuse_path_chars(patient_id, "patient_id");
  refuse_path_chars(stored_filename, "stored");
  refuse_destination_in_data_folder(target);
  const fs::path path = patient_folder(data_root_, patient_id) / kind / stored_filename;
  if (!metadata_readable(path)) {
    throw AppError::not_found("file not found: " + kind + "/" + stored_filename);
  }
  return import::write_original_to_local_file(target, path, require_file_keys());
}

void LocalService::refuse_destination_in_data_folder(const fs::path& destination) const {
  // A plaintext export written into the vault's own folders would sit beside the sealed
  // files unencrypted, and could replace one of them.
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::absolute(data_root_), error);
  if (error) throw AppError::io("export destination check failed: " + error.message());
  const fs::path target = fs::weakly_canonical(fs::absolute(destination), error);
  if (error) throw AppError::io("export destination check failed: " + error.message());
  auto root_part = root.begin();
  auto target_part = target.begin();
  for (; root_part != root.end() && !root_part->empty(); ++root_part, ++target_part) {
    if (target_part == target.end() || *target_part != *root_part) return;
  }
  throw AppError::validation("Export destination must be outside the clinic data folder");
}

std::string LocalService::read_original(std::string patient_id, std::string stored_filename) const {
  refuse_path_chars(patient_id, "patient_id");
  refuse_path_chars(stored_filename, "stored_filename");
  find_stored_document(patient_id, stored_filename);
  return (patient_folder(data_root_, patient_id) / "originals" / stored_filename).string();
}

records::Document LocalService::find_stored_document(std::string_view patient_id,
                                                     std::string_view stored_filename) const {
  for (auto& document : db::document_repository::list_for_patient(pool_, patient_id)) {
    if (document.stored_filename == stored_filename) return std::move(document);
  }
  throw AppError::not_found("Document with filename " + std::string(stored_filename) +
                            " not found for patient " + std::string(patient_id));
}

std::optional<records::ExternalCopy> LocalService::prepare_external_copy(
    std::string patient_id, std::string stored_filename) const {
  refuse_path_chars(patient_id, "patient_id");
  refuse_path_chars(stored_filename, "stored_filename");
  const records::Document document = find_stored_document(patient_id, stored_filename);
  return prepare_external_app_copy(
      patient_folder(data_root_, patient_id) / "originals" / stored_filename, stored_filename,
      static_cast<std::uint64_t>(std::max<std::int64_t>(document.file_size, 0)));
}

std::optional<records::ExternalCopy> LocalService::read_library_original(
    std::string stored_filename) const {
  refuse_path_chars(stored_filename, "stored");
  const fs::path path = data_root_ / "library" / "originals" / stored_filename;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return prepare_external_app_copy(path, stored_filename, error ? 0 : size);
}

std::optional<records::ExternalCopy> LocalService::prepare_external_app_copy(
    const fs::path& path, std::string_view stored_filename, std::uint64_t size) const {
  // Files in the one-shot envelope or in the clear are read whole by the caller instead.
  if (!storage::is_chunked_envelope_file(path)) return std::nullopt;
  if (file_keys_ == nullptr) throw AppError::crypto(kFileKeyNotLoadedMessage);
  if (auto refusal = storage::ensure_free_disk_space(data_root_, size, kExternalCopyReserve,
                                                     storage::free_space_query)) {
    throw AppError::io("this document cannot be prepared for an external application: " + *refusal);
  }
  import::StagedCopy copy =
      import::stage_stored_file_for_program(data_root_, stored_filename, path, file_keys_.get());
  records::ExternalCopy result;
  result.path = copy.path.string();
  result.modified = modified_time(copy.path);
  result.created = copy.created;
  return result;
}

}  // namespace keldrin::service
