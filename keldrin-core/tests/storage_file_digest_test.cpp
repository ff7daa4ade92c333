#include "keldrin/core/storage/file_digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "keldrin/core/platform/os_error.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

void write_file(const std::filesystem::path& path, std::string bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(FileDigest, DigestsUpToOneBytePastTheTemplateLimit) {
  testing::TempDir dir;
  write_file(dir / "empty", "");
  EXPECT_EQ(sha256_hex_of_file(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_file(dir / "abc", "abc");
  EXPECT_EQ(sha256_hex_of_file(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string at_limit(kTemplateFileLimit, 'x');
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      // The last byte of a file exactly at the limit is digested …
      {"last byte at the limit", at_limit, at_limit.substr(0, kTemplateFileLimit - 1) + "y", false},
      // … and so is the one byte past it …
      {"one byte past the limit", at_limit + "a", at_limit + "b", false},
      // … but nothing after that.
      {"two bytes past the limit", at_limit + "aa", at_limit + "ab", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_file(dir / "a", k.a);
    write_file(dir / "b", k.b);
    EXPECT_EQ(sha256_hex_of_file(dir / "a") == sha256_hex_of_file(dir / "b"), k.same);
  }
}

TEST(FileDigest, MissingFileIsTheOpenError) {
  testing::TempDir dir;
  try {
    sha256_hex_of_file(dir / "missing");
    ADD_FAILURE();
  } catch (const platform::OsError& error) {
    EXPECT_EQ(error.code(), ENOENT);
  }
}

}  // namespace
}  // namespace keldrin::storage
