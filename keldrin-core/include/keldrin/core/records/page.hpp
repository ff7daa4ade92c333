#pragma once
// One page of a keyset-paged list (patients, a patient's documents, the library).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// Direction of a list request; JSON "asc" / "desc" (other spellings, upper case included,
// are refused).
enum class SortDir { Asc, Desc };
KELDRIN_JSON_ENUM(SortDir, {SortDir::Asc, "asc"}, {SortDir::Desc, "desc"})

template <typename T>
struct Page {
  std::vector<T> items;
  // Opaque cursor of the following page; absent on the last page.
  std::optional<std::string> next_cursor;
  // Only the first page of a list counts its rows; later pages leave it absent.
  std::optional<std::uint64_t> total;
};

}  // namespace keldrin::records
