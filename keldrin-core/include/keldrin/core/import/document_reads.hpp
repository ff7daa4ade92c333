#pragma once
// Blocking work behind the document read, local export and volume space operations: a ranged
// read of a stored file, the export of its plaintext to a path on this machine, and the space
// figures of the data volume. Each owns its inputs and runs on one blocking worker.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::import {

// The largest range the operation asks for; no more is reserved up front.
inline constexpr std::uint64_t kMaxRangeRead = 8'388'608;

struct RangeRead {
  std::vector<std::uint8_t> bytes;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total_length = 0;
};

// Bytes first..last (inclusive). ValidationError "the requested range is not satisfiable"
// for a range outside the file or an empty one; the store's errors.
RangeRead read_original_range(const std::filesystem::path& stored_path, std::uint64_t first,
                              std::uint64_t last, const storage::FileKeySet* keys);

// Streams the plaintext into "<destination>.part", flushes it and moves it over the
// destination (11 attempts, 20 ms apart). Answers the bytes written. The destination is the
// previous file or the complete new one, never a part; no ".part" stays after a failure.
// Errors: IoError "could not write the file: …"; the stream's own error unchanged.
std::uint64_t write_original_to_local_file(const std::filesystem::path& destination,
                                           const std::filesystem::path& stored_path,
                                           const storage::FileKeySet* keys);

struct VolumeSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
// IoError "read free space on the data volume: …".
VolumeSpace read_data_volume_space(const std::filesystem::path& data_folder);

}  // namespace keldrin::import
