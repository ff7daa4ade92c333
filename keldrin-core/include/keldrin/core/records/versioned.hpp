#pragma once
// A set read together with the version stamp that guards it. The writer hands `version`
// back as its expected version, so a set changed in between is refused as a conflict.

#include <cstdint>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

template <typename T>
struct Versioned {
  std::vector<T> items;
  std::int64_t version = 0;

  bool operator==(const Versioned&) const = default;
};

// One description for every element type; found by argument-dependent lookup through the
// template argument's namespace.
template <typename T>
auto keldrin_json_record(::keldrin::json::RecordTag<Versioned<T>>) {
  return ::keldrin::json::describe<Versioned<T>>("Versioned",
                                                 ::keldrin::json::req("items", &Versioned<T>::items),
                                                 ::keldrin::json::req("version", &Versioned<T>::version));
}

}  // namespace keldrin::records
