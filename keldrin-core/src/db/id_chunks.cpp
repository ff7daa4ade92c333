#include "keldrin/core/db/id_chunks.hpp"

namespace keldrin::db {

std::string sql_placeholders(std::size_t count) {
  std::string text;
  if (count == 0) return text;
  text.reserve(count * 3);
  text += '?';
  for (std::size_t i = 1; i < count; ++i) text += ", ?";
  return text;
}

}  // namespace keldrin::db
