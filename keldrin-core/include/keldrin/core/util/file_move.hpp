#pragma once
// The move that publishes a finished file under its final name only if nothing is there.

#include <filesystem>

#include "keldrin/core/platform/files.hpp"

namespace keldrin::util {

// Moves `from` to `to` without ever replacing an existing target or copying across file
// systems, and returns once the move is flushed to disk. A taken target throws
// platform::AlreadyExistsError (test with is_already_exists); any other failure is a
// platform::OsError with the system's text. The source stays put on every failure.
inline void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  platform::rename_no_replace(from, to);
}

using platform::is_already_exists;

}  // namespace keldrin::util
