#include "keldrin/core/config/access_control_mode.hpp"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::config {

AccessControlMode access_control_mode_from_settings(const std::filesystem::path& data_folder) {
  struct stat info {};
  if (::stat(settings_file_path(data_folder).c_str(), &info) != 0) {
    util::get_logger("keldrin_core::config::settings")
        ->warn(
            "no clinic settings.json under this data dir; treating access control as 'none' (fail "
            "closed) for user-management routes");
    return AccessControlMode::None;
  }
  return load_startup_settings(data_folder).access_control_mode;
}

}  // namespace keldrin::config
