#pragma once
// The per-user folders of the system on Linux.

#include <filesystem>

namespace keldrin::platform {

// $XDG_DATA_HOME/keldrin, else ~/.local/share/keldrin: the data-folder pointer, move records
// and the default data folder live here. Not created by this call.
std::filesystem::path app_data_dir();

// $XDG_CONFIG_HOME/keldrin, else ~/.config/keldrin: window state and the sealing key.
// Not created by this call.
std::filesystem::path config_dir();

// $XDG_RUNTIME_DIR when set; else /tmp/keldrin-<uid>, created with mode 0700 and refused
// (IoError) when it exists but is a link, is not ours or is open to others.
std::filesystem::path user_temp_dir();

// Creates `dir` (and missing parents) when absent; a folder this call creates gets mode
// 0700. An existing folder is left as it is. Throws OsError.
void create_private_dir(const std::filesystem::path& dir);

}  // namespace keldrin::platform
