#pragma once
// Name sets whose membership ignores ASCII letter case only: A-Z fold to a-z, every other
// byte (digits, punctuation, each byte of a non-ASCII letter) stays as it is. The photo-slot
// replacement of templates compares names this way.

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace keldrin::util {

// The text with A-Z turned into a-z and every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// Inserts ascii_lowercase of each name; a folded name already present leaves the set as it
// is. Look names up with ascii_lowercase too.
void add_lowercased_names(std::unordered_set<std::string>& set, std::span<const std::string> names);

}  // namespace keldrin::util
