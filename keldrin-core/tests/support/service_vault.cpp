#include "service_vault.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/file_key.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::testing {

ServiceVault::ServiceVault() {
  std::array<std::uint8_t, db::Key32::kSize> raw{};
  util::fill_random(raw);
  auto keys = std::make_shared<storage::FileKeySet>();
  keys->current = db::Key32(raw);
  std::vector<std::uint8_t> plain{db::KEY_FILE_FORMAT_VERSION};
  plain.insert(plain.end(), raw.begin(), raw.end());
  storage::write_file_key(vault_.data_folder(), platform::seal(plain, db::FILE_KEY_LABEL));
  keys_ = std::move(keys);
  service::LocalServiceOptions options;
  options.file_keys = keys_;
  options.clock = clock_.clock();
  service_ = service::LocalService::create(vault_.pool(), vault_.data_folder(), std::move(options));
}

ServiceVault::~ServiceVault() = default;

std::shared_ptr<service::LocalService> ServiceVault::service_without_keys() const {
  service::LocalServiceOptions options;
  options.clock = clock_.clock();
  return service::LocalService::create(vault_.pool(), vault_.data_folder(), std::move(options));
}

void write_sealed_file(const ServiceVault& vault, const std::filesystem::path& path,
                       std::span<const std::uint8_t> bytes, std::uint32_t chunk_size) {
  std::filesystem::create_directories(path.parent_path());
  if (chunk_size == 0) {
    storage::write_stored_file_bytes(path, bytes, &vault.keys());
    return;
  }
  std::size_t position = 0;
  storage::encrypt_and_commit_bytes(path, bytes, position, vault.keys(), chunk_size);
}

records::Document store_document(const ServiceVault& vault, const std::string& patient_id,
                                 const std::string& stored_filename,
                                 std::span<const std::uint8_t> bytes,
                                 std::optional<std::string> thumbnail_filename,
                                 std::uint32_t chunk_size) {
  const auto folder = vault.data_folder() / "patients" / patient_id;
  write_sealed_file(vault, folder / "originals" / stored_filename, bytes, chunk_size);
  if (thumbnail_filename) {
    const std::vector<std::uint8_t> thumbnail{0xff, 0xd8, 0xff, 0xd9};
    write_sealed_file(vault, folder / "thumbnails" / *thumbnail_filename, thumbnail);
  }
  db::NewDocument document;
  document.patient_id = patient_id;
  document.original_filename = stored_filename;
  document.stored_filename = stored_filename;
  document.file_type = util::lowercase_extension(stored_filename);
  document.mime_type = "application/octet-stream";
  document.document_date = "2026-01-01T00:00:00.000Z";
  document.import_date = document.document_date;
  document.thumbnail_filename = std::move(thumbnail_filename);
  document.file_size = static_cast<std::int64_t>(bytes.size());
  return db::document_repository::create_with_new_id(vault.vault().pool(), document,
                                                     vault.service().clock());
}

records::Patient make_patient(const service::LocalService& service, std::string last_name,
                              std::string first_name) {
  records::CreatePatientRequest request;
  request.last_name = std::move(last_name);
  request.first_name = std::move(first_name);
  request.date_of_birth = "1990-04-01";
  return service.create_patient(std::move(request));
}

}  // namespace keldrin::testing
