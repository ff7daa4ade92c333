#pragma once
// kdbackup/baseline.json of a portable backup: the size and modification time of every file
// the backup saw, which the next differential backup compares against.

#include <cstdint>
#include <map>
#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct BaselineStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // nanoseconds since 1970-01-01 UTC, 0 before it

  bool operator==(const BaselineStamp&) const = default;
};
KELDRIN_JSON_DECLARE(BaselineStamp)

// File key to stamp, keys in ascending byte order (std::map's order).
struct BaselineJson {
  std::uint32_t version = 0;
  std::map<std::string, BaselineStamp> stamps;

  bool operator==(const BaselineJson&) const = default;
};
KELDRIN_JSON_DECLARE(BaselineJson)

}  // namespace keldrin::records
