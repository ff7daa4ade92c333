#include "keldrin/core/util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace keldrin::util {
namespace {

TEST(Uuid, NewIdsAreCanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(id)) << id;
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Uuid, ReadsTheFourStandardFormsToOneCanonicalText) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* text :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
        "0f8fad5bd9cb469fa16570867728950e", "0F8FAD5BD9CB469FA16570867728950E",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    const UuidParse parsed = parse_uuid(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error;
    EXPECT_EQ(parsed.canonical, canonical) << text;
    EXPECT_EQ(canonical_uuid(text), canonical);
  }
}

TEST(Uuid, DescribesWhyATextIsRefused) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"1234", "invalid length: expected length 32 for simple format, found 4"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0f8fad5bd9cb469fa16570867728950e0",
       "invalid length: expected length 32 for simple format, found 33"},
      {"0f8fad5b-d9cb-469f-a16570867728950e", "invalid group count: expected 5, found 4"},
      {"{0f8fad5bd9cb469fa16570867728950e}", "invalid group count: expected 5, found 1"},
      {"0f8fad5b-d9cb-469f-a165-7086-7728950e", "invalid group count: expected 5, found 6"},
      {"0f8fad5b-d9cb5-469f-a165-70867728950e",
       "invalid group length in group 1: expected 4, found 5"},
      {"0f8fad5-d9cb-469f-a165-70867728950e",
       "invalid group length in group 0: expected 8, found 7"},
      {"0f8fad5b-d9cb-469f-a165-70867728950",
       "invalid group length in group 4: expected 12, found 11"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950ee",
       "invalid group length in group 4: expected 12, found 13"},
      {"0f8fad5g-d9cb-469f-a165-70867728950e",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 8"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950é}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `é` at 37"},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `U` at 1"},
      {"0f8fad5b\xFF", "non-UTF8 input"},
  };
  for (const Case& c : cases) {
    const UuidParse parsed = parse_uuid(c.text);
    EXPECT_FALSE(parsed.ok()) << c.text;
    EXPECT_TRUE(parsed.canonical.empty());
    EXPECT_EQ(parsed.error, c.error) << c.text;
    EXPECT_FALSE(canonical_uuid(c.text).has_value());
  }
}

TEST(Uuid, CanonicalFormCheckIsStrict) {
  EXPECT_TRUE(is_canonical_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(is_canonical_uuid("00000000-0000-0000-0000-000000000000"));
  for (const char* text :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165_70867728950e",
        "../../../etc/passwd-xxxxxxxxxxxxxxxx"}) {
    EXPECT_FALSE(is_canonical_uuid(text)) << text;
  }
}

}  // namespace
}  // namespace keldrin::util
