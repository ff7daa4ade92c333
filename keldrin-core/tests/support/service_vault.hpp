#pragma once
// A real encrypted vault served by a LocalService: the TempVault (encrypted database in a
// temporary data folder), a file key sealed and written to secure/file-key.bin like the set-up
// step writes it, and the service built with that key set and a hand-moved clock.
//
//   keldrin::testing::ServiceVault vault;
//   auto patient = vault.service().create_patient(request);
//
// Not thread-safe to construct (TempVault sets an environment variable).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "manual_clock.hpp"
#include "temp_vault.hpp"

namespace keldrin::testing {

class ServiceVault {
 public:
  ServiceVault();
  ~ServiceVault();
  ServiceVault(const ServiceVault&) = delete;
  ServiceVault& operator=(const ServiceVault&) = delete;

  TempVault& vault() noexcept { return vault_; }
  const TempVault& vault() const noexcept { return vault_; }
  const std::filesystem::path& data_folder() const noexcept { return vault_.data_folder(); }
  service::LocalService& service() const noexcept { return *service_; }
  const std::shared_ptr<service::LocalService>& service_ptr() const noexcept { return service_; }
  const storage::FileKeySet& keys() const noexcept { return *keys_; }
  ManualClock& clock() noexcept { return clock_; }

  // Another service over the same vault, built without its key set: what a set-up step that
  // lost the key would produce.
  std::shared_ptr<service::LocalService> service_without_keys() const;

 private:
  TempVault vault_;
  ManualClock clock_;
  std::shared_ptr<const storage::FileKeySet> keys_;
  std::shared_ptr<service::LocalService> service_;
};

// A stored file of the vault written like the store writes it: sealed under the vault's key
// set (one-shot envelope, or the chunked one with `chunk_size`), bound to its path.
void write_sealed_file(const ServiceVault& vault, const std::filesystem::path& path,
                       std::span<const std::uint8_t> bytes, std::uint32_t chunk_size = 0);

// A document of the patient: its original sealed at patients/<patient>/originals/<stored>,
// a thumbnail when a name is given, and its row, stamped with the vault's clock.
records::Document store_document(const ServiceVault& vault, const std::string& patient_id,
                                 const std::string& stored_filename,
                                 std::span<const std::uint8_t> bytes,
                                 std::optional<std::string> thumbnail_filename = std::nullopt,
                                 std::uint32_t chunk_size = 0);

// A patient with the given names, through the service.
records::Patient make_patient(const service::LocalService& service, std::string last_name = "Lind",
                              std::string first_name = "Ada");

}  // namespace keldrin::testing
