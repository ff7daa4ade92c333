#include "keldrin/core/util/lowercased_names.hpp"

namespace keldrin::util {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void add_lowercased_names(std::unordered_set<std::string>& set,
                          std::span<const std::string> names) {
  set.reserve(set.size() + names.size());
  for (const std::string& name : names) set.insert(ascii_lowercase(name));
}

}  // namespace keldrin::util
