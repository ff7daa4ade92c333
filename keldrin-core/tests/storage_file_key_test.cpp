#include "keldrin/core/storage/file_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using keldrin::testing::outcome;

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder))
    out.push_back(entry.path().filename().string());
  return out;
}

TEST(FileKey, WrittenWholeIntoANewSecureFolderAndReplacedWhole) {
  keldrin::testing::TempDir dir;
  const fs::path data = dir.path() / "clinic" / "data";  // parents missing too
  const std::vector<std::uint8_t> first(61, 0xab);
  write_file_key(data, first);
  EXPECT_EQ(read_all(data / "secure" / "file-key.bin"), first);
  const std::vector<std::uint8_t> second(61, 0x01);
  write_file_key(data, second);
  EXPECT_EQ(read_all(file_key_path(data)), second);
  EXPECT_EQ(names(data / "secure"),
            (std::vector<std::string>{"file-key.bin"}));  // no temporary left
}

TEST(FileKey, FailuresNameTheStepAndLeaveNoPartialFile) {
  keldrin::testing::TempDir dir;
  const fs::path blocked = dir.path() / "blocked";
  std::ofstream(blocked) << "a file where the data folder should be";
  EXPECT_EQ(outcome([&] { write_file_key(blocked, std::vector<std::uint8_t>(8, 1)); }),
            "IoError: create secure dir: Not a directory (os error 20)");

  const fs::path data = dir.path() / "data";
  fs::create_directories(file_key_path(data));  // a folder where the key file goes
  const std::string result =
      outcome([&] { write_file_key(data, std::vector<std::uint8_t>(8, 1)); });
  EXPECT_EQ(result.rfind("IoError: write file key: ", 0), 0u) << result;
  EXPECT_TRUE(fs::is_directory(file_key_path(data)));
  EXPECT_EQ(names(data / "secure"), (std::vector<std::string>{"file-key.bin"}));
}

TEST(FileKey, RotationKeyTextTable) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const db::Key32 key = parse_rotation_key(lower);
  for (std::size_t i = 0; i < db::Key32::kSize; ++i) EXPECT_EQ(key.bytes()[i], i);
  EXPECT_TRUE(parse_rotation_key(upper) == key);
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {lower.substr(1), "ValidationError: rotation key length"},
      {lower + "0", "ValidationError: rotation key length"},
      {"", "ValidationError: rotation key length"},
      {"g" + lower.substr(1), "ValidationError: rotation key hex"},
      // 64 bytes, two of them the UTF-8 of an accented letter.
      {"\xc3\xa9" + lower.substr(2), "ValidationError: rotation key hex"},
      {" " + lower.substr(1), "ValidationError: rotation key hex"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(outcome([&] { parse_rotation_key(k.text); }), k.expected);
  }
}

}  // namespace
}  // namespace keldrin::storage
