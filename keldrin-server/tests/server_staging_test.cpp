// Upload staging in a real data folder: limits, refusals that leave nothing behind, and the
// clean-up of what an interrupted host left.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_test_support.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/upload_session.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "keldrin/server/staging.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"
#include "wait.hpp"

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
      {"scan.JPG", "image/jpeg"},
      {"a.b.tiff", "image/tiff"},
      // A name without a dot is its own extension.
      {"png", "image/png"},
      {"clip.MKV", "video/x-matroska"},
      {"report.", "application/octet-stream"},
      {"notes.txt", "application/octet-stream"},
      {"x.webp", "image/webp"},
      {"x.WEBM", "video/webm"},
      {"x.bmp", "image/bmp"},
      {"x.tif", "image/tiff"},
      {"x.mp4", "video/mp4"},
      {"", "application/octet-stream"},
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

TEST(UploadStagingTest, PurgeSweepsOnlyExpiredUploadSessions) {
  testing::TempDir dir("keldrin-staging");
  const auto now = testhost::unix_now_ms();
  const auto live = testhost::upload_session_created(dir.path(), now);
  const auto expired = testhost::upload_session_created(dir.path(), now - 2 * 86'400'000);
  purge_upload_staging(dir.path());
  EXPECT_TRUE(fs::exists(*jobs::upload_session_dir(dir.path(), live.id)));
  EXPECT_FALSE(fs::exists(*jobs::upload_session_dir(dir.path(), expired.id)));
}

class StagingDirTest : public ::testing::Test {
 protected:
  // A staging folder with a file in it, as an export leaves it.
  StagingDir staged_export() {
    auto guard = new_export_staging_dir(vault_.data_folder());
    fs::create_directories(guard.path());
    std::ofstream(guard.path() / "bundle.kdx") << "decrypted";
    guard.staged_entries().push_back((guard.path() / "bundle.kdx").string());
    return guard;
  }

  testing::TempVault vault_;
};

TEST_F(StagingDirTest, ExportFolderIsNamedUnderTheStagingRootAndNotCreated) {
  const auto guard = new_export_staging_dir(vault_.data_folder());
  EXPECT_EQ(guard.path().parent_path(), vault_.data_folder() / ".upload-tmp");
  const std::string name = guard.path().filename().string();
  ASSERT_EQ(name.rfind("kd-export-", 0), 0u);
  EXPECT_TRUE(util::parse_uuid(name.substr(10))) << name;
  EXPECT_EQ(name.size(), 10u + 36u);
  EXPECT_FALSE(fs::exists(guard.path()));
  EXPECT_NE(new_export_staging_dir(vault_.data_folder()).path(), guard.path());
}

TEST_F(StagingDirTest, DroppingTheGuardRemovesTheFolderThroughItsRetries) {
  constexpr std::string_view kWarning = "survived 5 purge attempts";
  const std::string kRow =
      "PURGE-FAILED: staged .kdx not purged after 5 attempts (io kind: ResourceBusy); a decrypted "
      "bundle may remain under .upload-tmp until the next host boot";
  struct Case {
    const char* name;
    int faults;  // removals that fail (as a file held open would make them)
    bool audit_context;
    bool removed;
    std::size_t warnings;
    int faults_left;  // proves how many removals were tried
  };
  const Case cases[] = {
      {"first removal works", 0, true, true, 0, 0},
      {"passes on the third purge attempt", 3, true, true, 0, 0},
      {"passes on the last purge attempt", 5, true, true, 0, 0},
      {"fails all five: warning and one audit row", 6, true, false, 1, 0},
      {"no more than one removal and five attempts", 9, true, false, 1, 3},
      {"fails all five without audit context: warning only", 6, false, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patient = util::new_uuid_v4();
    testing::LogCapture log({"keldrin_server::staging"});
    fs::path folder;
    {
      auto guard = staged_export();
      folder = guard.path();
      if (c.audit_context) {
        guard.set_purge_audit({"u-1", "ada", patient, vault_.pool()});
      }
      platform::inject_fs_faults(platform::FsOp::Remove, c.faults);
    }
    const int left = platform::pending_fs_faults(platform::FsOp::Remove);
    platform::clear_fs_faults();
    EXPECT_EQ(left, c.faults_left);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    const auto warnings = log.matching(kWarning);
    ASSERT_EQ(warnings.size(), c.warnings) << log.all_text();
    if (c.warnings == 1) {
      EXPECT_EQ(warnings[0].level, "warning");
      EXPECT_EQ(warnings[0].message,
                "a staging directory under .upload-tmp survived 5 purge attempts (io kind: "
                "ResourceBusy); it may hold DECRYPTED patient files until the next host boot "
                "sweeps that root");
    }
    if (c.warnings == 0) {
      EXPECT_EQ(log.all_text(), "");
    }
    const bool row_expected = !c.removed && c.audit_context;
    if (row_expected) {
      EXPECT_TRUE(testing::eventually([&] {
        return audit::audit_entry_exists(*vault_.pool(), "export", "patient", patient, kRow);
      }));
    }
    // The row is written beside the drop; give it time to appear before judging its absence.
    std::this_thread::sleep_for(std::chrono::milliseconds(row_expected ? 0 : 100));
    auto connection = vault_.pool()->acquire();
    EXPECT_EQ(connection.query_one<std::int64_t>(
                  "SELECT COUNT(*) FROM audit_log WHERE details LIKE 'PURGE-FAILED:%' AND "
                  "patient_id = ? AND user_id = 'u-1' AND username = 'ada'",
                  patient),
              row_expected ? 1 : 0);
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
}

TEST_F(StagingDirTest, AFolderNeverCreatedOrMovedAwayIsLeftAlone) {
  testing::LogCapture log({"keldrin_server::staging"});
  { auto never = new_export_staging_dir(vault_.data_folder()); }
  EXPECT_EQ(log.all_text(), "");

  fs::path folder;
  {
    auto first = staged_export();
    folder = first.path();
    StagingDir second(std::move(first));
    {
      StagingDir moved_from(std::move(second));
      EXPECT_TRUE(fs::exists(folder));
    }
    EXPECT_FALSE(fs::exists(folder)) << "the guard that holds the folder removes it";
    fs::create_directories(folder);
  }
  EXPECT_TRUE(fs::exists(folder)) << "moved-from guards remove nothing";
}

Request with_headers(Headers headers) {
  Request request;
  request.headers = std::move(headers);
  return request;
}

TEST(StreamUploadHeaders, LengthMustBeDeclaredAsAByteCount) {
  constexpr const char* kChunked =
      "a streamed upload must declare Content-Length; chunked transfer coding is not accepted";
  constexpr const char* kMissing = "a streamed upload must declare Content-Length";
  constexpr const char* kNotACount = "Content-Length must be a byte count";
  struct Case {
    Headers headers;
    std::optional<std::uint64_t> length;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"Transfer-Encoding", "Identity"}, {"Content-Length", "  42  "}}, 42, nullptr},
      {{{"content-length", "+7"}}, 7, nullptr},
      {{{"content-length", "0"}}, 0, nullptr},
      {{{"content-length", "\t18446744073709551615"}}, UINT64_MAX, nullptr},
      {{{"transfer-encoding", "chunked"}, {"content-length", "42"}}, std::nullopt, kChunked},
      {{{"transfer-encoding", ""}, {"content-length", "42"}}, std::nullopt, kChunked},
      {{{"transfer-encoding", "identity\x80"}, {"content-length", "42"}}, std::nullopt, kChunked},
      {{{"transfer-encoding", "identity"}}, std::nullopt, kMissing},
      {{}, std::nullopt, kMissing},
      {{{"content-length", "-7"}}, std::nullopt, kNotACount},
      {{{"content-length", "7a"}}, std::nullopt, kNotACount},
      {{{"content-length", "18446744073709551616"}}, std::nullopt, kNotACount},
      {{{"content-length", "+"}}, std::nullopt, kNotACount},
      {{{"content-length", "++7"}}, std::nullopt, kNotACount},
      {{{"content-length", "   "}}, std::nullopt, kNotACount},
      {{{"content-length", "4 2"}}, std::nullopt, kNotACount},
      {{{"content-length", "42\xc2\xa0"}}, std::nullopt, kNotACount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("no headers") : c.headers.back().second);
    const auto outcome = check_stream_length(with_headers(c.headers));
    if (c.length) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(outcome));
      EXPECT_EQ(std::get<std::uint64_t>(outcome), *c.length);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Response>(outcome));
    const auto& answer = std::get<Response>(outcome);
    EXPECT_EQ(answer.status, 411);
    const auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["type"], "ValidationError");
    EXPECT_EQ(body["message"], c.message);
  }
}

TEST(StreamUploadHeaders, ContentTypeMustBeOctetStream) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"application/octet-stream", true},
      {" Application/Octet-Stream\t", true},
      {std::nullopt, false},
      {"application/json", false},
      {"application/octet-stream; charset=binary", false},
      {"application/octet-stream\x80", false},
      {"", false},
  };
  for (const auto& [value, accepted] : cases) {
    SCOPED_TRACE(value.value_or("(absent)"));
    Headers headers;
    if (value) headers.emplace_back("Content-Type", *value);
    try {
      check_stream_content_type(with_headers(headers));
      EXPECT_TRUE(accepted);
    } catch (const AppError& error) {
      EXPECT_FALSE(accepted);
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(),
                "a streamed upload must use Content-Type: application/octet-stream");
    }
  }
}

TEST(ExportDetail, NamesBytesDocumentsAndTheClient) {
  EXPECT_EQ(format_export_detail(1'048'576, 3, true),
            "exported 1048576 bytes (.kdx, 3 selected document(s)) to a networked client");
  EXPECT_EQ(format_export_detail(0, 0, false), "exported 0 bytes (.kdx, 0 selected document(s))");
}

}  // namespace
}  // namespace keldrin::server
