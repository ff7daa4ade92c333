#include "keldrin/core/platform/os_random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace keldrin::platform {
namespace {

TEST(OsRandom, FillsEveryByteAndNeverRepeatsADraw) {
  std::set<std::vector<std::uint8_t>> draws;
  for (int i = 0; i < 64; ++i) {
    std::vector<std::uint8_t> bytes(16, 0);
    fill_os_random(bytes);
    draws.insert(bytes);
  }
  EXPECT_EQ(draws.size(), 64u);
  // A large request is filled to its last byte (one call may answer only part of it).
  std::vector<std::uint8_t> large(1 << 20, 0);
  fill_os_random(large);
  EXPECT_NE(std::vector<std::uint8_t>(large.end() - 32, large.end()),
            std::vector<std::uint8_t>(32, 0));
  std::array<std::uint8_t, 0> none{};
  fill_os_random(none);
}

}  // namespace
}  // namespace keldrin::platform
