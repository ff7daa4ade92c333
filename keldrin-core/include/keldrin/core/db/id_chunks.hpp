#pragma once
// Large id lists in SQL: the ids are bound, never spliced, in chunks with a generated list of
// "?" placeholders, so a statement stays far below SQLite's limit on variables (32766).

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace keldrin::db {

// Ids per statement. Small enough to leave room for a statement's other parameters and to
// keep each statement's plan cheap; large enough that 10,000 ids take 20 statements.
inline constexpr std::size_t kIdChunkSize = 500;

// "?, ?, ?" with count question marks; empty for 0.
std::string sql_placeholders(std::size_t count);

// Calls fn(chunk, placeholders) for each consecutive chunk of at most chunk_size ids, in
// order; not at all for an empty list. The caller writes "… IN (" + placeholders + ")" and
// binds the chunk's ids.
template <class Id, class Fn>
void for_each_id_chunk(std::span<const Id> ids, Fn&& fn, std::size_t chunk_size = kIdChunkSize) {
  if (chunk_size == 0) chunk_size = kIdChunkSize;
  for (std::size_t start = 0; start < ids.size(); start += chunk_size) {
    const std::size_t count = std::min(chunk_size, ids.size() - start);
    const std::string placeholders = sql_placeholders(count);
    fn(ids.subspan(start, count), std::string_view(placeholders));
  }
}

}  // namespace keldrin::db
