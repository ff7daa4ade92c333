// Upload staging in a real data folder: limits, refusals that leave nothing behind, and the
// clean-up of what an interrupted host left.

#include <gtest/gtest.h>

#include <fstream>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/server/staging.hpp"
#include "temp_dir.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view text) {
  return util::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UploadStagingTest, FilesLandInNumberedFoldersUnderTheirCleanedNames) {
  testing::TempDir dir("keldrin-staging");
  const std::vector<UploadFile> files = {{"scan.jpg", b64("first")}, {"scan.jpg", b64("second")}};
  const auto staged = stage_upload_files(dir.path(), files);
  ASSERT_EQ(staged.files.size(), 2u);
  EXPECT_EQ(staged.folder.parent_path(), dir.path() / ".upload-tmp");
  EXPECT_EQ(staged.folder.filename().string().rfind("kd-upload-", 0), 0u);
  EXPECT_EQ(staged.files[0], staged.folder / "0" / "scan.jpg");
  EXPECT_EQ(read_text(staged.files[0]), "first");
  EXPECT_EQ(read_text(staged.files[1]), "second");

  // A name that tries to climb out is cleaned into one component inside its folder.
  const auto climbing = stage_upload_files(dir.path(), {{"../../x:y.txt", b64("z")}});
  ASSERT_EQ(climbing.files.size(), 1u);
  EXPECT_EQ(climbing.files[0].parent_path(), climbing.folder / "0");
  EXPECT_EQ(read_text(climbing.files[0]), "z");
}

TEST(UploadStagingTest, RefusedUploadsLeaveNoStagingFolder) {
  struct Case {
    const char* name;
    std::vector<UploadFile> files;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"too many", std::vector<UploadFile>(201, UploadFile{"a.txt", b64("x")}),
       "too many files in one upload (max 200)"},
      {"bad base64", {{"ok.txt", b64("x")}, {"b.txt", "@@@"}}, "invalid base64 in upload"},
      {"non-canonical padding", {{"b.txt", "QQ=="}, {"c.txt", "QR=="}}, "invalid base64 in upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("keldrin-staging");
    try {
      stage_upload_files(dir.path(), c.files);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(), c.message);
    }
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(dir / ".upload-tmp", ec) || fs::is_empty(dir / ".upload-tmp"));
  }
}

TEST(UploadStagingTest, TotalSizeIsBoundedAcrossFiles) {
  testing::TempDir dir("keldrin-staging");
  const std::string half(kMaxUploadBytes / 2, 'a');
  const std::vector<UploadFile> files = {
      {"a.bin", b64(half)}, {"b.bin", b64(half)}, {"c.bin", b64("x")}};
  try {
    stage_upload_files(dir.path(), files);
    FAIL() << "accepted";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "upload exceeds the 268435456-byte limit");
  }
  EXPECT_TRUE(fs::is_empty(dir / ".upload-tmp"));
}

TEST(UploadStagingTest, Base64FieldIsBoundedBeforeAndAfterDecoding) {
  EXPECT_EQ(decode_base64_content(b64("abcdef"), 6, "template").size(), 6u);
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {b64("abcdefg"), 6, "the template is too large"},
      {std::string(100, 'A'), 6, "the template is too large"},
      {"!!!!", 6, "could not decode the template"},
  };
  for (const auto& c : cases) {
    try {
      decode_base64_content(c.text, c.limit, "template");
      ADD_FAILURE() << c.text;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(UploadStagingTest, MediaTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"b.Png", "image/png"},
      {"c.tiff", "image/tiff"},
      {"d.pdf", "application/pdf"},
      {"e.mov", "video/quicktime"},
      {"f.mkv", "video/x-matroska"},
      {"g", "application/octet-stream"},
      {"h.docx", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for_file(name), type) << name;
}

TEST(UploadStagingTest, PurgeKeepsJobsAndSessionsAndRemovesLeftovers) {
  testing::TempDir dir("keldrin-staging");
  const fs::path tmp = dir / ".upload-tmp";
  purge_upload_staging(dir.path());  // a missing folder is not an error
  for (const char* name : {"jobs", "sessions", "kd-upload-x/0", "Jobs"}) {
    fs::create_directories(tmp / name);
  }
  std::ofstream(tmp / "loose.bin") << "x";
  purge_upload_staging(dir.path());
  EXPECT_TRUE(fs::exists(tmp / "jobs"));
  EXPECT_TRUE(fs::exists(tmp / "sessions"));
  EXPECT_FALSE(fs::exists(tmp / "kd-upload-x"));
  EXPECT_FALSE(fs::exists(tmp / "Jobs"));
  EXPECT_FALSE(fs::exists(tmp / "loose.bin"));
}

}  // namespace
}  // namespace keldrin::server
