#pragma once
// Keeps what a user or an assistant chooses (an export destination, an import source) out of
// the data folder: writing into it could corrupt the encrypted patient store, and reading
// from it would import the store's own files. Reads only; safe on any thread.

#include <filesystem>
#include <string_view>

namespace keldrin::storage {

inline constexpr std::string_view kInsideDataFolderMessage =
    "Choose a location OUTSIDE the Keldrin data folder \xE2\x80\x94 saving there could corrupt "
    "the encrypted patient store.";
inline constexpr std::string_view kUnverifiableLocationMessage =
    "Could not verify the chosen location; choose a different folder.";

// Succeeds when `chosen` (made canonical, or its nearest existing ancestor with the rest of it
// appended; relative paths resolve against the working directory) lies outside the canonical
// data folder. ValidationError kInsideDataFolderMessage when it is the folder or inside it,
// ValidationError kUnverifiableLocationMessage when no part of it can be made canonical,
// IoError "could not verify the data folder location (<system error>); aborting to protect the
// patient store" when the data folder itself cannot.
void ensure_outside_data_folder(const std::filesystem::path& data_folder,
                                const std::filesystem::path& chosen);

}  // namespace keldrin::storage
