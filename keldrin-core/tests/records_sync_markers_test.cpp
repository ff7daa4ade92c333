#include "keldrin/core/records/sync_markers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "temp_dir.hpp"

namespace keldrin::records {
namespace {

const std::string kDigest(64, 'a');

void write_marker(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string message_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::IoError);
    return e.message();
  }
  return "read";
}

TEST(SyncMarkers, AbsentMarkerIsNoneAndSizeIsCheckedBeforeContent) {
  testing::TempDir dir;
  const auto file = dir.path() / ".synced";
  EXPECT_EQ(read_sync_marker(file), std::nullopt);
  EXPECT_EQ(read_sync_failure(dir.path() / ".sync-failure"), std::nullopt);

  const std::string record = R"({"modifiedMs":17,"contentSha256":")" + kDigest + R"("})";
  write_marker(file, record + std::string(kMaxSyncMarkerBytes - record.size(), ' '));
  EXPECT_EQ(read_sync_marker(file), (SyncMarker{17, kDigest}));
  write_marker(file, record + std::string(kMaxSyncMarkerBytes + 1 - record.size(), ' '));
  EXPECT_EQ(message_of([&] { read_sync_marker(file); }), kSyncMarkerTooLarge);
  write_marker(file, std::string(1 << 20, 'x'));
  EXPECT_EQ(message_of([&] { read_sync_marker(file); }), kSyncMarkerTooLarge);

  // A marker that cannot be read for another reason keeps its own error.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  const std::string other = message_of([&] { read_sync_marker(file); });
  EXPECT_NE(other, kSyncMarkerMalformed);
  EXPECT_NE(other, "read");
}

TEST(SyncMarkers, SyncedMarkerReadsItsTwoFieldsOrIsMalformed) {
  testing::TempDir dir;
  const auto file = dir.path() / ".synced";
  struct Case {
    std::string text;
    std::optional<SyncMarker> marker;  // nullopt: malformed
  };
  const std::string upper(64, 'A');
  const std::vector<Case> cases = {
      {R"({"modifiedMs":1,"contentSha256":")" + kDigest + R"(","note":[1,{}]})",
       SyncMarker{1, kDigest}},
      {R"({"contentSha256":")" + upper + R"(","modifiedMs":18446744073709551615})",
       SyncMarker{18446744073709551615ull, upper}},
      {R"([5,"d"])", SyncMarker{5, "d"}},
      {R"({"contentSha256":"d"})", std::nullopt},
      {R"({"modifiedMs":null,"contentSha256":"d"})", std::nullopt},
      {R"({"modifiedMs":-1,"contentSha256":"d"})", std::nullopt},
      {R"({"modifiedMs":1.0,"contentSha256":"d"})", std::nullopt},
      {R"({"modifiedMs":18446744073709551616,"contentSha256":"d"})", std::nullopt},
      {R"({"modifiedMs":1,"contentSha256":null})", std::nullopt},
      {R"({"modifiedMs":1,"modifiedMs":1,"contentSha256":"d"})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"([5,"d",1])", std::nullopt},
      {R"({"modifiedMs":1,"contentSha256":"d"} x)", std::nullopt},
      {"\"synced\"", std::nullopt},
      {"", std::nullopt},
      {"{\"modifiedMs\":1,\"contentSha256\":\"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_marker(file, c.text);
    if (c.marker) {
      EXPECT_EQ(read_sync_marker(file), c.marker);
    } else {
      EXPECT_EQ(message_of([&] { read_sync_marker(file); }), kSyncMarkerMalformed);
    }
  }
}

TEST(SyncMarkers, FailureMarkerReadsItsCodeInEitherForm) {
  testing::TempDir dir;
  const auto file = dir.path() / ".sync-failure";
  struct Case {
    std::string text;
    std::optional<SyncFailureCode> code;  // nullopt: malformed
  };
  const auto with_code = [](const std::string& code) {
    return R"({"modifiedMs":3,"contentSha256":"d","code":)" + code + R"(,"atMs":4})";
  };
  const std::vector<Case> cases = {
      {with_code(R"("io")"), SyncFailureCode::Io},
      {with_code(R"("not_recorded")"), SyncFailureCode::NotRecorded},
      {with_code(R"({"stale":null})"), SyncFailureCode::Stale},
      {R"([3,"d","too_large",4])", SyncFailureCode::TooLarge},
      {R"([3,"d","too_large"])", std::nullopt},
      {with_code(R"("IO")"), std::nullopt},
      {with_code(R"("timeout")"), std::nullopt},
      {with_code(R"({"stale":1})"), std::nullopt},
      {with_code(R"({"stale":null,"io":null})"), std::nullopt},
      {with_code("5"), std::nullopt},
      {with_code("null"), std::nullopt},
      {R"({"modifiedMs":3,"contentSha256":"d","code":"io"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_marker(file, c.text);
    if (c.code) {
      EXPECT_EQ(read_sync_failure(file), (SyncFailure{3, "d", *c.code, 4}));
    } else {
      EXPECT_EQ(message_of([&] { read_sync_failure(file); }), kSyncMarkerMalformed);
    }
  }
}

}  // namespace
}  // namespace keldrin::records
