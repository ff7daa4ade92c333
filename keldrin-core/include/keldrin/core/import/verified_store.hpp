#pragma once
// Storing the bytes of an imported file, held in memory, as a stored file of the vault, and
// proving before the import goes on that the stored file reads back to exactly the bytes
// meant to be stored. Each function is one blocking pass that shares nothing: run it on a
// blocking worker. Several may run at once as long as their destinations differ.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::import {

// The picture step that resets a JPEG's EXIF orientation entries to 1: new bytes when it
// changed something, nullopt otherwise. Empty means no picture is ever changed.
using OrientationReset =
    std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

inline constexpr char kIntegrityCheckFailed[] = "the generated file failed its integrity check";
inline constexpr char kChecksumMismatchAfterStore[] = "checksum mismatch after store";

struct StoreOriginalRequest {
  std::vector<std::uint8_t> bytes;
  std::filesystem::path destination;
  const storage::FileKeySet* keys = nullptr;
  // Only for a video extension with a key set: written in 1 MiB envelope chunks and checked
  // by streaming, so the file is never held twice.
  bool stream_video = false;
  OrientationReset reset_orientation;
};

struct StoredOriginal {
  std::string source_sha256;  // of the bytes as given, before the orientation reset
  std::uint64_t stored_length = 0;
};

// Throws the file store's write errors unchanged; a read-back failure (whole-file branch) as
// the reader's error, a digest difference (and, streamed, any read-back failure) as IoError
// kIntegrityCheckFailed. A failed check removes the destination first.
StoredOriginal store_verified_original(StoreOriginalRequest request);

// The plaintext of a stored file fed chunk by chunk into a SHA-256; answers the digest text
// and never holds more than one chunk. Throws the store's read errors.
std::string digest_stored_plaintext(const std::filesystem::path& path,
                                    const storage::FileKeySet* keys);

// True when the stored file's plaintext has the digest `expected_hex`. Throws the read error.
bool verify_stored_digest(const std::filesystem::path& path, const std::string& expected_hex,
                          const storage::FileKeySet* keys);

struct LibraryDigests {
  std::string stored_sha256;  // of `bytes`, the bytes to store
  std::optional<std::string>
      source_sha256;  // of the bytes as given, only when the reset changed them
  std::vector<std::uint8_t> bytes;
};
LibraryDigests digest_library_bytes(std::vector<std::uint8_t> bytes,
                                    const OrientationReset& reset_orientation);

struct LibraryStoreRequest {
  std::filesystem::path destination;
  std::vector<std::uint8_t> bytes;
  std::string expected_sha256;
  const storage::FileKeySet* keys = nullptr;
};

struct LibraryStoreFailure {
  AppError error;
  bool written = false;  // the stored file was committed before the failure; it is left in place
};

// nullopt on success. Never removes the stored file: the library import decides from
// `written`.
std::optional<LibraryStoreFailure> store_and_verify_library_file(LibraryStoreRequest request);

// The MIME type of a library file: the video containers the library plays, else the
// general table.
std::string library_mime_type(std::string_view extension);

}  // namespace keldrin::import
