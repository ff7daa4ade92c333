#pragma once
// Answers of the reads of stored files.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "keldrin/core/records/bytes.hpp"

namespace keldrin::records {

// A byte range of a stored original, in plaintext offsets.
struct DocumentRange {
  Bytes bytes;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive, after clamping
  std::uint64_t total = 0;
};

// A thumbnail or preview read with a validator for conditional requests.
struct CachedFileRead {
  struct NotModified {
    std::string validator;
  };
  struct Fresh {
    Bytes bytes;
    std::optional<std::string> validator;
  };
  std::variant<NotModified, Fresh> value;
};

// A decrypted copy of a stored file, written for an outside program.
struct ExternalCopy {
  std::string path;
  std::optional<std::chrono::system_clock::time_point> modified;
  bool created = false;  // no file of that name existed before
};

}  // namespace keldrin::records
