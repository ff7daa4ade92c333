#include "keldrin/core/util/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldrin::util {
namespace {

TEST(PercentEncoding, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Röntgen 1.jpg", "R%C3%B6ntgen%201.jpg"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b/c?d#e%f&g=h", "a%2Bb%2Fc%3Fd%23e%25f%26g%3Dh"},
      {std::string("\0\x7F", 2), "%00%7F"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode_unreserved(c.in), c.out);
    EXPECT_EQ(percent_decode_utf8(c.out), c.in);
  }
  // Encoding works on bytes, valid UTF-8 or not.
  EXPECT_EQ(percent_encode_unreserved("\xFF"), "%FF");
}

TEST(PercentEncoding, DecodesLenientlyButOnlyToUtf8) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"R%c3%b6ntgen", "Röntgen"},  // lower-case hex
      {"a+b", "a+b"},               // "+" is not a space here
      {"Röntgen", "Röntgen"},       // raw UTF-8 passes
      {"%41%42", "AB"},
      {"abc%2", std::nullopt},  // escape cut short
      {"abc%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"%C3", std::nullopt},     // not UTF-8 on its own
      {"%C0%80", std::nullopt},  // overlong
      {"\xFF", std::nullopt},    // raw invalid byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode_utf8(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace keldrin::util
