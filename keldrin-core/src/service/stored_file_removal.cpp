#include "service/stored_file_removal.hpp"

#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/util/logging.hpp"

#include <spdlog/spdlog.h>

namespace keldrin::service {

namespace {
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = util::get_logger("keldrin_core::service::local_service");
  return instance;
}
}  // namespace

StoredFileRemoval remove_stored_files(std::string_view operation,
                                      const std::vector<StoredFileToRemove>& files) {
  StoredFileRemoval outcome;
  for (const auto& file : files) {
    for (int attempt = 1;; ++attempt) {
      try {
        if (!platform::remove_file(file.path)) {
          logger()->warn("{}: {} was already absent", operation, file.label);
        }
        break;
      } catch (const AppError& error) {
        if (attempt >= kStoredFileRemovalAttempts) {
          ++outcome.failures;
          if (!outcome.first_failure_class) {
            outcome.first_failure_class = error_kind_name(error.kind());
          }
          break;
        }
        std::this_thread::sleep_for(kStoredFileRemovalPause);
      }
    }
  }
  return outcome;
}

}  // namespace keldrin::service
