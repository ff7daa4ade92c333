#pragma once
// A set read together with the version stamp that guards it. The writer hands `version`
// back as its expected version, so a set changed in between is refused as a conflict.

#include <cstdint>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

template <typename T>
struct Versioned {
  std::vector<T> items;
  std::int64_t version = 0;

  bool operator==(const Versioned&) const = default;
};

}  // namespace keldrin::records
