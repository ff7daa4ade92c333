#include "keldrin/core/transfer/imported_documents.hpp"

#include <array>
#include <exception>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/encrypted_write.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/response_stream.hpp"
#include "keldrin/core/storage/verified_blob.hpp"
#include "keldrin/core/transfer/manifest_validation.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "transfer/import_log.hpp"

namespace keldrin::transfer {
namespace {

constexpr char kInsertDocument[] =
    "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
    "mime_type, file_size, document_date, import_date, notes, thumbnail_filename, "
    "thumb_pipeline, created_at, updated_at, content_sha256) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kLinkTag[] =
    "INSERT OR IGNORE INTO document_tags (document_id, tag_id) VALUES (?, ?)";
constexpr char kLinkNode[] =
    "INSERT OR IGNORE INTO document_taxonomy (document_id, node_id) VALUES (?, ?)";
constexpr char kLinkTimeTag[] =
    "INSERT OR IGNORE INTO document_time_tags (document_id, category_id, number) VALUES (?, ?, ?)";
constexpr char kCandidates[] =
    "SELECT id, stored_filename FROM documents WHERE patient_id = ? AND original_filename = ? "
    "AND file_size = ?";

bool is_restricted_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '-':
    case '^':
    case '_':
    case '.':
    case '+':
      return true;
    default:
      return false;
  }
}

// RFC 6838 restricted-name: an alphanumeric first character, at most 127 characters.
bool is_restricted_name(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
        (first >= '0' && first <= '9'))) {
    return false;
  }
  for (char c : name) {
    if (!is_restricted_name_char(c)) return false;
  }
  return true;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix,
                 std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// A sender's thumbnail is shown by browsers and decoded by the image library, so it is kept
// only in a picture format whose own signature it starts with.
bool is_acceptable_thumbnail(std::string_view ext, std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::uint8_t, 3> kJpeg{0xFF, 0xD8, 0xFF};
  static constexpr std::array<std::uint8_t, 8> kPng{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::array<std::uint8_t, 4> kRiff{'R', 'I', 'F', 'F'};
  static constexpr std::array<std::uint8_t, 4> kWebp{'W', 'E', 'B', 'P'};
  if (ext == "jpg" || ext == "jpeg") return starts_with(bytes, kJpeg);
  if (ext == "png") return starts_with(bytes, kPng);
  if (ext == "webp") return starts_with(bytes, kRiff) && starts_with(bytes, kWebp, 8);
  return false;
}

bool is_thumbnail_extension(std::string_view ext) {
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

std::string bytes_fingerprint(std::span<const std::uint8_t> bytes) {
  if (auto patched = import::jpeg_exif_orientation(bytes)) return util::sha256_hex(*patched);
  return util::sha256_hex(bytes);
}

std::string error_text(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppError*>(&error)) return app->message();
  return error.what();
}

}  // namespace

std::string sanitize_mime_type(std::string_view mime_type) {
  const std::size_t slash = mime_type.find('/');
  if (slash == std::string_view::npos) return kFallbackMimeType;
  if (!is_restricted_name(mime_type.substr(0, slash)) ||
      !is_restricted_name(mime_type.substr(slash + 1))) {
    return kFallbackMimeType;
  }
  return std::string(mime_type);
}

std::vector<std::uint8_t> read_checked_block(ContainerIndex& container,
                                             const records::BlobRef& ref) {
  std::vector<std::uint8_t> bytes =
      read_block_into_memory(container, ref.index, kInMemoryBlockLimit);
  if (bytes.size() != ref.len || util::sha256_hex(bytes) != ref.sha256) {
    throw AppError::validation(kFileChangedDuringImport);
  }
  return bytes;
}

DocumentContent load_document_content(ContainerIndex& container,
                                      const records::DocPayload& document) {
  if (document.original_blob.len > kInMemoryBlockLimit) {
    return ContentDigest{document.original_blob.sha256};
  }
  return read_checked_block(container, document.original_blob);
}

std::string content_fingerprint(const DocumentContent& content) {
  if (const auto* digest = std::get_if<ContentDigest>(&content)) return digest->sha256;
  return bytes_fingerprint(std::get<std::vector<std::uint8_t>>(content));
}

std::optional<std::string> find_identical_stored_document(db::Pool& pool,
                                                          const std::filesystem::path& data_folder,
                                                          std::string_view patient_id,
                                                          const records::DocPayload& document,
                                                          const storage::FileKeySet* keys,
                                                          const DocumentContent& content) {
  std::vector<std::pair<std::string, std::string>> candidates =
      db::with_database_site("transfer::find_identical_stored_document", [&] {
        db::Connection connection = pool.acquire();
        db::Statement statement = connection.prepare(kCandidates);
        statement.bind_all(patient_id, document.original_filename, document.file_size);
        std::vector<std::pair<std::string, std::string>> rows;
        while (statement.step()) {
          rows.emplace_back(statement.column<std::string>(0), statement.column<std::string>(1));
        }
        return rows;
      });
  if (candidates.empty()) return std::nullopt;
  const std::string expected = content_fingerprint(content);
  const std::filesystem::path originals =
      data_folder / "patients" / std::string(patient_id) / "originals";
  for (const auto& [id, stored_name] : candidates) {
    const std::filesystem::path path = originals / stored_name;
    std::string fingerprint;
    try {
      if (std::holds_alternative<ContentDigest>(content)) {
        storage::Sha256Sink digest;
        storage::digest_stored_plaintext(path, keys, digest);
        fingerprint = digest.finish_hex();
      } else {
        fingerprint = bytes_fingerprint(storage::read_stored_file(path, keys));
      }
    } catch (const std::exception& error) {
      import_logger()->warn(
          "transfer import: could not read stored document {} while checking for duplicates: {}",
          stored_name, error_text(error));
      continue;
    }
    if (fingerprint == expected) return id;
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> find_held_documents(
    db::Pool& pool, const std::filesystem::path& data_folder, std::string_view patient_id,
    const storage::FileKeySet* keys, OpenedPatientFile& file) {
  std::vector<std::optional<std::string>> held;
  held.reserve(file.manifest.documents.size());
  for (const records::DocPayload& document : file.manifest.documents) {
    const DocumentContent content = load_document_content(file.container, document);
    held.push_back(
        find_identical_stored_document(pool, data_folder, patient_id, document, keys, content));
  }
  return held;
}

HeldDocumentCounts count_held_documents(db::Pool& pool, const std::filesystem::path& data_folder,
                                        std::string_view patient_id,
                                        const storage::FileKeySet* keys, OpenedPatientFile& file) {
  HeldDocumentCounts counts;
  for (const auto& held : find_held_documents(pool, data_folder, patient_id, keys, file)) {
    ++(held ? counts.documents_identical : counts.documents_new);
  }
  return counts;
}

std::string import_transfer_document(db::Connection& connection, const storage::FileKeySet* keys,
                                     const records::DocPayload& document, ContainerIndex& container,
                                     std::string_view patient_id,
                                     const std::filesystem::path& originals_dir,
                                     const std::filesystem::path& thumbnails_dir,
                                     std::string_view timestamp, const DocumentLinkMaps& maps,
                                     WrittenFiles& written) {
  const std::string id = util::new_uuid_v4();
  const std::string ext = normalize_extension(document.original_ext);
  const std::string stored_name = ext.empty() ? id : id + "." + ext;
  const std::filesystem::path target = originals_dir / stored_name;

  const records::BlobRef& original = document.original_blob;
  if (original.index >= container.block_count()) {
    throw AppError::validation("the file references a missing data block (#" +
                               std::to_string(original.index) + ")");
  }
  const std::uint64_t length = container.blocks[original.index].length;
  bool patched = false;
  if (length > kInMemoryBlockLimit) {
    if (length != original.len) throw AppError::validation(kFileChangedDuringImport);
    BlockReader reader(container, original.index);
    storage::store_verified_blob(target, reader, length, original.sha256, keys);
  } else {
    std::vector<std::uint8_t> bytes = read_checked_block(container, original);
    if (auto upright = import::jpeg_exif_orientation(bytes)) {
      bytes = std::move(*upright);
      patched = true;
    }
    storage::write_encrypted_file(target, bytes, keys).get();
  }
  written.push_back(target);

  std::optional<std::string> thumbnail;
  ThumbPipeline pipeline = ThumbPipeline::None;
  if (patched) {
    // The sender's thumbnail shows the picture as it was turned before the reset, so it is
    // never used for a patched original.
    try {
      thumbnail = import::make_raw_thumbnail(target, stored_name, thumbnails_dir, keys);
      written.push_back(thumbnails_dir / *thumbnail);
      pipeline = ThumbPipeline::Regenerated;
    } catch (const AppError& error) {
      import_logger()->warn("transfer import: raw thumbnail regen failed for {}: {}", stored_name,
                            error.message());
    } catch (const std::exception& error) {
      import_logger()->warn("transfer import: raw thumbnail task failed for {}: {}", stored_name,
                            error.what());
    }
  } else if (document.thumbnail_blob) {
    const std::string thumb_ext = normalize_extension(document.thumbnail_ext.value_or(""));
    if (is_thumbnail_extension(thumb_ext)) {
      std::vector<std::uint8_t> bytes = read_checked_block(container, *document.thumbnail_blob);
      if (is_acceptable_thumbnail(thumb_ext, bytes)) {
        const std::string name = id + "_thumb." + thumb_ext;
        storage::write_encrypted_file(thumbnails_dir / name, bytes, keys).get();
        written.push_back(thumbnails_dir / name);
        thumbnail = name;
        pipeline = ThumbPipeline::Copied;
      }
    }
  }

  db::with_database_site("transfer::import_transfer_document", [&] {
    connection.execute(kInsertDocument, id, std::string(patient_id), document.original_filename,
                       stored_name, ext, sanitize_mime_type(document.mime_type),
                       static_cast<std::int64_t>(length), document.document_date,
                       document.import_date, document.notes, thumbnail,
                       static_cast<std::int64_t>(pipeline), std::string(timestamp),
                       std::string(timestamp), original.sha256);
    for (const std::string& tag : document.tags) {
      if (const auto found = maps.tags.find(tag); found != maps.tags.end()) {
        connection.execute(kLinkTag, id, found->second);
      }
    }
    for (const std::string& node : document.taxonomy_node_ids) {
      if (const auto found = maps.taxonomy.find(node); found != maps.taxonomy.end()) {
        connection.execute(kLinkNode, id, found->second);
      }
    }
    for (const records::DocTimeTagPayload& time_tag : document.time_tags) {
      if (time_tag.number < 1) throw AppError::validation(kInvalidAppointmentNumber);
      const auto found = maps.time_categories.find(time_tag.category_source_id);
      if (found == maps.time_categories.end()) continue;
      connection.execute(kLinkTimeTag, id, found->second, time_tag.number);
    }
  });
  return id;
}

}  // namespace keldrin::transfer
