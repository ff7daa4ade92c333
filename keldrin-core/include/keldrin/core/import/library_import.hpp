#pragma once
// Importing files from the workstation's disk into the practice library: each file is
// checked, stored once per content under `library/originals` with its integrity proven,
// given a thumbnail when it is a raster image read in memory, and recorded as a
// `library_documents` row. A file that fails is reported in the answer and the next is taken.
//
// Blocking; files are handled one at a time on the calling thread. Two imports of one
// content at once are kept apart by the unique content hash.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/import/verified_store.hpp"
#include "keldrin/core/records/import.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::import {

// What the local service passes: larger sources are streamed, never held in memory.
inline constexpr std::uint64_t kLibraryInMemoryLimit = 268'435'456;
// Space left free on the volume beyond each file, so the database stays writable.
inline constexpr std::uint64_t kLibraryFreeSpaceReserve = 2'147'483'648;
inline constexpr char kFileChangedNothingStored[] =
    "the file changed while it was being imported, so nothing was stored";

// Decodes the stored image and writes its thumbnail into `thumbnails_dir`; answers the
// thumbnail's file name. Throws AppError.
using LibraryThumbnailWork = std::function<std::string(
    const std::filesystem::path& stored_path, const std::filesystem::path& thumbnails_dir,
    const std::string& stored_file_name, const storage::FileKeySet* keys)>;

// Free bytes of the volume holding a path; nullopt when unknown (the check then passes).
using FreeSpaceFunction = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct LibraryImportRequest {
  std::shared_ptr<db::Pool> pool;
  std::filesystem::path data_folder;
  const storage::FileKeySet* keys = nullptr;
  std::vector<std::string> source_paths;
  FreeSpaceFunction free_space;
  std::uint64_t in_memory_limit = kLibraryInMemoryLimit;
};

struct LibrarySteps {
  OrientationReset reset_orientation;
  LibraryThumbnailWork thumbnail;
};

// Throws IoError only when `library/originals` cannot be created; every per-file problem
// is an error line "<display name>: <reason>" of the answer.
records::ImportResult import_library_files(const LibraryImportRequest& request,
                                           const LibrarySteps& steps);

// The whole file when it yields exactly `expected` bytes; nullopt when it yields another
// count. Reads at most bound + 1 MiB + 1 bytes (saturating), so a growing file cannot
// exhaust memory. Throws the reader's AppError.
std::optional<std::vector<std::uint8_t>> read_whole_file_bounded(const std::filesystem::path& path,
                                                                 std::uint64_t bound,
                                                                 std::uint64_t expected);

// Copies a large source into the stored path while hashing it (a version 3 envelope in 4 MiB
// chunks with a key set, a plain copy without), refuses a source whose size is no longer
// `expected_size`, and proves the stored plaintext by its digest; a failed proof removes
// the stored file. Answers the source's digest. Throws AppError (IoError
// kChecksumMismatchAfterStore for a stored file that does not match).
std::string store_source_file_verified(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       std::uint64_t expected_size,
                                       const storage::FileKeySet* keys);

}  // namespace keldrin::import
