#pragma once
// Tables of request bodies and what the host's reading makes of them, for the record tests of
// the host interface.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api_test_helpers.hpp"

namespace keldrin::apitest {

struct BodyCase {
  std::function<std::string(std::string_view)> read;  // read_refusal<Record>
  std::string body;
  std::string outcome;  // "ok" or the reader's message
};

inline void expect_outcomes(const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) EXPECT_EQ(c.read(c.body), c.outcome) << c.body;
}

}  // namespace keldrin::apitest
