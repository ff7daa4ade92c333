#include <gtest/gtest.h>

#include <fstream>

#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::util {
namespace {

TEST(EpochClock, MillisecondsAreCutAndBoundedToFourDigitYears) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1, 999'999'999, 1999},
      {-1, 500'000'000, 0},
      {253'402'300'799, 999'999'999, 253'402'300'799'999},
      {253'402'300'800, 0, 0},
      {std::numeric_limits<std::int64_t>::max(), 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(epoch_ms_from_nanos(c.seconds, c.nanos), c.ms) << c.seconds;
  const std::string stamp = format_utc_timestamp();
  EXPECT_EQ(stamp.size(), 24u);
  EXPECT_TRUE(is_rfc3339_date_time(stamp));
  const std::uint64_t a = monotonic_now_ns();
  EXPECT_LE(a, monotonic_now_ns());
}

TEST(EpochClock, FutureAndUnreadableTimesAreTreatedAlike) {
  const std::string now = "2026-03-01T10:00:00.000Z";
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"2026-02-01T10:00:00.000Z", false},
      {"2026-02-01T10:00:00+01:00", false},
      {"2026-03-01T10:00:00.001Z", true},
      {"yesterday", true},
      {"2026-02-30T10:00:00Z", true},
      {"2026-02-01 10:00:00Z", true},
      {"2026-02-01T10:00:00", true},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(timestamp_after_or_malformed(text, now), expected) << *text;
}

TEST(FileHelpers, ExtensionsAndStems) {
  const std::pair<std::string, std::string> cases[] = {
      {"archive.tar.GZ", "gz"}, {".profile", ""},    {"notes", ""},  {"name.", ""},
      {"/a/b/..", ""},          {"Scan.ÄBC", "äbc"}, {"x.\xff", ""},
  };
  for (const auto& [name, extension] : cases)
    EXPECT_EQ(lowercase_extension(name), extension) << name;
  EXPECT_EQ(stored_file_stem("abc.jpg"), "abc");
  EXPECT_EQ(stored_file_stem(""), "unknown");
  EXPECT_EQ(stored_file_stem("\xff.jpg"), "unknown");
  EXPECT_EQ(template_edit_dir("/base", "s1"), std::filesystem::path("/base/.template-edit/s1"));
}

TEST(FileHelpers, PreviewRemovalToleratesAMissingFile) {
  testing::TempDir data;
  const auto previews = patient_previews_dir(data.path(), "p1");
  std::filesystem::create_directories(previews);
  std::ofstream(previews / "unknown_preview.jpg") << "x";
  std::ofstream(previews / "keep_preview.jpg") << "x";
  remove_document_preview(data.path(), "p1", "\xff.jpg");
  EXPECT_FALSE(std::filesystem::exists(previews / "unknown_preview.jpg"));
  EXPECT_TRUE(std::filesystem::exists(previews / "keep_preview.jpg"));
  remove_document_preview(data.path(), "p1", "\xff.jpg");  // nothing left: still fine
}

TEST(FileHelpers, EntityTagsAndWeakMatching) {
  testing::TempDir dir;
  std::ofstream(dir / "t.jpg") << "0123456789abcdef0";
  const auto tag = stored_file_etag(dir / "t.jpg", "thumb");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->substr(0, 7), "\"thumb-");
  EXPECT_EQ(tag->substr(tag->size() - 4), "-11\"");
  EXPECT_FALSE(stored_file_etag(dir / "missing", "thumb"));
  struct Case {
    std::string header;
    bool matches;
  };
  const Case cases[] = {
      {"*", true},      {*tag, true}, {"W/" + *tag, true}, {"\"x\", W/" + *tag + " ", true},
      {"\"x\"", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(etag_matches(c.header, *tag), c.matches) << c.header;
  EXPECT_TRUE(etag_matches("", ""));
}

TEST(FileHelpers, ErrorLabelsAndModelSizes) {
  EXPECT_EQ(error_kind_label(ErrorKind::CryptoError), "cryptography");
  EXPECT_EQ(error_kind_label(ErrorKind::OutcomeUnknown), "outcome_unknown");
  for (int i = 0; i < kErrorKindCount; ++i) {
    const AppError error(static_cast<ErrorKind>(i), "m");
    EXPECT_EQ(error_kind_label(error.kind()), app_error_kind(error));
  }
  EXPECT_EQ(testing::outcome([] { check_model_viewer_input_size(100, 100); }), "ok");
  EXPECT_EQ(testing::outcome([] { check_model_viewer_input_size(101, 100); }),
            "ValidationError: model_viewer_input_too_large");
}

}  // namespace
}  // namespace keldrin::util
