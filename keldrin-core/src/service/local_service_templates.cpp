// The document-template catalogue of the local service: records with their stored files
// (written through the file envelope, their digests cached), reads by version, and the
// replacement of a template's file while Word-edit copies of it may exist.

#include <future>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/encrypted_write.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/templates/package_validation.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/templates/template_repository.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"
#include "template_store.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;

namespace {

// A stored template is at most 25 MiB plain; its envelope adds 34 bytes, so one byte more
// than that on disk is already too large.
constexpr std::size_t kStoredTemplateReadCap = templates::kMaxTemplateBytes + 35;

}  // namespace

TemplateServiceState& LocalService::template_state() const { return *template_state_; }

std::vector<std::uint8_t> LocalService::mark_template_slots(
    std::vector<std::uint8_t> bytes, const std::string& format,
    const records::TemplateConfig& config) const {
  return mark_slots(std::move(bytes), format, config);
}

std::string LocalService::write_template_file(const std::string& id,
                                              std::span<const std::uint8_t> bytes,
                                              std::int64_t version) const {
  // Templates are never written in the clear into a vault that has a file key.
  const storage::FileKeySet* keys = require_file_keys();
  const fs::path folder = data_root() / "templates";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw AppError::io("create templates folder: " + error.message());
  const fs::path path = template_file_path(data_root(), id);
  storage::write_encrypted_file(path, bytes, keys).get();
  std::string digest = util::sha256_hex(bytes);
  try {
    if (const auto stamp = file_stamp(path, "inspect template file: ")) {
      template_state().remember_digest(id, {version, stamp->size, stamp->modified_ns, digest});
    } else {
      template_state().forget_digest(id);
    }
  } catch (const AppError&) {
    template_state().forget_digest(id);
  }
  return digest;
}

records::DocumentTemplate LocalService::insert_template_with_file(
    records::CreateTemplateRequest request, std::vector<std::uint8_t> bytes,
    const std::string& id) const {
  refuse_path_chars(id, "id");
  auto marked = mark_template_slots(std::move(bytes), request.output_format, request.config);
  auto guard = util::KeyedMutex::lock(template_state().locks, id);
  if (!util::is_canonical_uuid(id) || id.size() > 128)
    throw AppError::validation("template id is invalid");
  const auto definition = templates::validate_template_definition(
      pool(), request.name, request.output_format, request.config, std::nullopt);
  templates::template_repository::create(pool(), id, definition.name, request.output_format,
                                         definition.config_text);
  try {
    write_template_file(id, marked, 0);
  } catch (const AppError&) {
    // Row first, then file: a file that could not be written takes its row with it.
    try {
      templates::template_repository::remove(pool(), id, 0);
    } catch (const AppError& undo) {
      local_service_log()->warn(
          "create_template: could not remove the row of a failed create "
          "kind={}",
          app_error_kind(undo));
    }
    throw;
  }
  return records::DocumentTemplate{
      id, definition.name, request.output_format, std::move(request.config), 0, std::nullopt};
}

std::vector<records::DocumentTemplate> LocalService::list_templates() const {
  return templates::template_repository::list(pool());
}

records::DocumentTemplate LocalService::get_template(std::string template_id) const {
  return templates::template_repository::get(pool(), template_id);
}

records::DocumentTemplate LocalService::create_template(records::CreateTemplateRequest request,
                                                        std::string source_path) const {
  auto bytes = read_template_source(source_path, request.output_format);
  return insert_template_with_file(std::move(request), std::move(bytes), util::new_uuid_v4());
}

records::DocumentTemplate LocalService::update_template_file(records::CreateTemplateRequest request,
                                                             records::Bytes content) const {
  templates::validate_uploaded_template(content, request.output_format);
  return insert_template_with_file(std::move(request), std::move(content), util::new_uuid_v4());
}

records::DocumentTemplate LocalService::create_template_from_data(
    records::CreateTemplateRequest request, records::Bytes content, std::string template_id) const {
  templates::validate_uploaded_template(content, request.output_format);
  return insert_template_with_file(std::move(request), std::move(content), template_id);
}

void LocalService::update_template_config(records::CreateTemplateRequest request) const {
  templates::validate_template_definition(pool(), request.name, request.output_format,
                                          request.config, std::nullopt);
}

void LocalService::update_template_slots(records::UpdateTemplateRequest request) const {
  refuse_path_chars(request.id, "id");
  const auto stored = templates::template_repository::get(pool(), request.id);
  if (request.output_format != stored.output_format)
    throw AppError::validation(
        "changing a template's format requires uploading a new file in that format");
  templates::merge_optional_fields(request.config, stored.config);
  templates::validate_template_definition(pool(), request.name, request.output_format,
                                          request.config, request.id);
}

void LocalService::delete_template(std::string template_id, std::int64_t expected_version) const {
  refuse_path_chars(template_id, "id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  templates::template_repository::remove(pool(), template_id, expected_version);
  template_state().forget_digest(template_id);
  try {
    platform::remove_file(template_file_path(data_root(), template_id));
  } catch (const AppError& error) {
    local_service_log()->warn("delete_template: failed to remove template file: {}",
                              error.message());
  }
  dispose_edit_session_after_delete(template_id);
}

records::Bytes LocalService::read_stored_template_file(const std::string& id) const {
  const fs::path path = template_file_path(data_root(), id);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = platform::read_file(path, kStoredTemplateReadCap - 1);
  } catch (const platform::FileTooLargeError&) {
    throw AppError::validation("the template file is too large");
  } catch (const AppError& error) {
    std::optional<FileStamp> stamp;
    try {
      stamp = file_stamp(path, "");
    } catch (const AppError&) {
    }
    if (!stamp) throw AppError::not_found("template file " + id);
    throw AppError::io("read template file: " + error.message());
  }
  // A vault with a file key never serves a template from bytes it cannot authenticate.
  const storage::FileKeySet* keys = require_file_keys();
  if (keys) bytes = storage::decode_stored_bytes(std::move(bytes), keys, path);
  if (bytes.size() > templates::kMaxTemplateBytes)
    throw AppError::validation("the template file is too large");
  return bytes;
}

std::optional<std::string> LocalService::compute_template_file_sha256(const std::string& id,
                                                                      std::int64_t version) const {
  const fs::path path = template_file_path(data_root(), id);
  const auto before = file_stamp(path, "inspect template file: ");
  if (!before) return std::nullopt;
  if (const auto cached = template_state().digest_of(id);
      cached && cached->version == version && cached->size == before->size &&
      cached->modified_ns == before->modified_ns)
    return cached->sha256;
  records::Bytes bytes;
  try {
    bytes = read_stored_template_file(id);
  } catch (const AppError& error) {
    if (error.kind() == ErrorKind::NotFound) return std::nullopt;
    throw;
  }
  std::string digest = util::sha256_hex(bytes);
  try {
    const auto after = file_stamp(path, "inspect template file: ");
    // A file that changed while it was read is not cached.
    if (after && after->size == before->size && after->modified_ns == before->modified_ns)
      template_state().remember_digest(id, {version, after->size, after->modified_ns, digest});
  } catch (const AppError&) {
  }
  return digest;
}

records::Bytes LocalService::get_template_file(std::string template_id,
                                               std::int64_t version) const {
  refuse_path_chars(template_id, "id");
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  const auto record = templates::template_repository::get(pool(), template_id);
  if (record.version != version)
    throw AppError::conflict(std::string(templates::kTemplateModifiedText));
  return read_stored_template_file(template_id);
}

std::optional<std::string> LocalService::read_template_package(
    std::string template_id, std::int64_t expected_version) const {
  refuse_path_chars(template_id, "id");
  try {
    const auto stamp =
        file_stamp(template_file_path(data_root(), template_id), "inspect template file: ");
    const auto cached = template_state().digest_of(template_id);
    if (stamp && cached && cached->version == expected_version && cached->size == stamp->size &&
        cached->modified_ns == stamp->modified_ns)
      return cached->sha256;
  } catch (const AppError&) {
  }
  auto guard = util::KeyedMutex::lock(template_state().locks, template_id);
  const auto record = templates::template_repository::get(pool(), template_id);
  if (record.version != expected_version)
    throw AppError::conflict(std::string(templates::kTemplateModifiedText));
  return compute_template_file_sha256(template_id, expected_version);
}

records::DocumentTemplate LocalService::current_template_with_digest(const std::string& id) const {
  auto record = templates::template_repository::get(pool(), id);
  try {
    record.file_sha256 = compute_template_file_sha256(id, record.version);
  } catch (const AppError&) {
    record.file_sha256.reset();
  }
  return record;
}

}  // namespace keldrin::service
