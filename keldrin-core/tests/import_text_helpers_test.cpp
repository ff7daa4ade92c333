#include "keldrin/core/import/text_helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/import/hashing_reader.hpp"
#include "keldrin/core/util/random.hpp"
#include "temp_dir.hpp"

namespace keldrin::import {
namespace {

std::vector<std::string> non_empty(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v)
    if (!s.empty()) out.push_back(s);
  return out;
}

TEST(TextHelpers, NameTokensSplitAtEverySeparator) {
  EXPECT_EQ(non_empty(split_name_tokens("O'Brien-Smith (née Jones)")),
            (std::vector<std::string>{"O", "Brien", "Smith", "née", "Jones"}));
  EXPECT_EQ(split_name_tokens("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  // No-break space, ideographic space, right single quote and a line separator all split.
  EXPECT_EQ(non_empty(split_name_tokens("A\u00A0B\u3000C\u2019D\u2028E/F.G")),
            (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G"}));
  EXPECT_EQ(split_name_tokens("Zoë"), (std::vector<std::string>{"Zoë"}));
}

TEST(TextHelpers, FileNameFiltersFollowTheirOwnRules) {
  struct Case {
    std::string in, blank, underscore, dropped;
  } cases[] = {
      {"a:b?.jpg", "a b .jpg", "a_b_.jpg", "ab?.jpg"},
      {"a:b.png", "a b.png", "a_b.png", "ab.png"},
      {"x\ty\u0085z", "x y z", "x_y\u0085z", "xyz"},
      {"<\"*|\\/>", "       ", "_______", "<\"*|\\/>"},
      {"Zähne ü", "Zähne ü", "Zähne ü", "Zähne ü"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blank_unsafe_name_chars(c.in), c.blank) << c.in;
    EXPECT_EQ(underscore_unsafe_name_chars(c.in), c.underscore) << c.in;
    EXPECT_EQ(drop_colon_and_controls(c.in), c.dropped) << c.in;
  }
  EXPECT_EQ(keep_ascii_alphanumerics("a-b_c ä9Z"), "abc9Z");
  EXPECT_EQ(keep_ascii_alphanumerics_prefix("a-b-c-d", 3), "abc");
  EXPECT_EQ(keep_ascii_alphanumerics_prefix("a-b", 0), "");
  EXPECT_EQ(instance_lock_io_text("Permission denied"),
            "instance lock I/O error: Permission denied");
}

std::string sha256_of(const std::vector<std::uint8_t>& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), md);
  std::string hex;
  for (unsigned char b : md) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  return hex;
}

TEST(HashingReader, DigestDoesNotDependOnTheReadSizes) {
  keldrin::testing::TempDir dir("keldrin-hash");
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 17);
  util::fill_random(data);
  {
    std::ofstream out(dir / "f", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    std::ofstream(dir / "empty", std::ios::binary);
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
    if (piece == 1) {
      // One byte at a time over a smaller prefix file keeps the test quick.
      std::vector<std::uint8_t> small(data.begin(), data.begin() + 5000);
      std::ofstream(dir / "s", std::ios::binary)
          .write(reinterpret_cast<const char*>(small.data()), 5000);
      HashingReader r(dir / "s");
      std::uint8_t b[1];
      while (r.read(b) == 1) {
      }
      EXPECT_EQ(r.finish_hex(), sha256_of(small));
      continue;
    }
    HashingReader r(dir / "f");
    std::vector<std::uint8_t> buf(piece);
    while (r.read(buf) > 0) {
    }
    EXPECT_EQ(r.bytes_read(), data.size());
    EXPECT_EQ(r.finish_hex(), sha256_of(data));
  }
  HashingReader empty(dir / "empty");
  std::uint8_t b[16];
  EXPECT_EQ(empty.read(b), 0u);
  EXPECT_EQ(empty.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_THROW(HashingReader(dir / "absent"), AppError);
}

}  // namespace
}  // namespace keldrin::import
