#include "service_vault.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/storage/file_key.hpp"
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

records::Patient make_patient(const service::LocalService& service, std::string last_name,
                              std::string first_name) {
  records::CreatePatientRequest request;
  request.last_name = std::move(last_name);
  request.first_name = std::move(first_name);
  request.date_of_birth = "1990-04-01";
  return service.create_patient(std::move(request));
}

}  // namespace keldrin::testing
