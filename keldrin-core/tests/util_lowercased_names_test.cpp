#include "keldrin/core/util/lowercased_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace keldrin::util {
namespace {

TEST(LowercasedNames, FoldsAsciiLettersOnly) {
  std::unordered_set<std::string> set;
  const std::vector<std::string> names = {"Photo1", "PHOTO1", "\xc3\x84rzte", "A-Z_[@]`{"};
  add_lowercased_names(set, names);
  EXPECT_EQ(set, (std::unordered_set<std::string>{"photo1", "\xc3\x84rzte", "a-z_[@]`{"}));
  EXPECT_TRUE(set.contains(ascii_lowercase("pHoTo1")));
  EXPECT_FALSE(set.contains(ascii_lowercase("\xc3\xa4rzte")));  // ä is not Ä folded
}

}  // namespace
}  // namespace keldrin::util
