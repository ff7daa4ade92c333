#include "keldrin/core/templates/small_utilities.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/util/sha256.hpp"

#include <string>
#include <vector>

namespace keldrin::templates {
namespace {

TEST(SmallUtilities, Sha256HexAcceptsLowercaseDigestsOnly) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(is_sha256_hex(digest));
  EXPECT_TRUE(is_sha256_hex(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

TEST(SmallUtilities, PairDigestHashesFirstColonSecond) {
  // Digests computed independently of this code (a separate SHA-256 tool).
  EXPECT_EQ(util::sha256_hex_of_pair("", ""),
            "e7ac0786668e0ff0f02b62bd04f45ff636fd82db63b1104601c975dc005f3a67");
  EXPECT_EQ(util::sha256_hex_of_pair("p-1", std::string(64, 'a')),
            "9b500e1b6686ba2a1972717f3d795b799332b28926db36c6822621e7966f901e");
  EXPECT_TRUE(is_sha256_hex(util::sha256_hex_of_pair("patient", "digest")));
}

TEST(SmallUtilities, HexPageKeysAndModelGroupIds) {
  const std::vector<std::uint8_t> bytes{0x00, 0xAB, 0x10, 0xFF};
  EXPECT_EQ(hex_of_first_bytes(bytes, 2), "00ab");
  EXPECT_EQ(hex_of_first_bytes(bytes, 9), "00ab10ff");
  EXPECT_EQ(page_key_select_list(0, 2), ", pg.k0 AS k0, pg.k1 AS k1");
  EXPECT_EQ(page_key_select_list(0, 0), "");
  EXPECT_EQ(page_key_select_list(3, 1), "");
  EXPECT_EQ(model_group_id_or_new(std::string("kept")), "kept");
  const std::string fresh = model_group_id_or_new(std::nullopt);
  ASSERT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fresh[14], '4');
  EXPECT_NE(fresh, model_group_id_or_new(std::nullopt));
}

}  // namespace
}  // namespace keldrin::templates
