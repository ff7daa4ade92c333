#include "keldrin/core/jobs/upload_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <limits>

#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/upload_handoff.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::jobs {
namespace {

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kT = 1'767'225'600'000;

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class UploadSessions : public ::testing::Test {
 protected:
  testing::TempDir root;
  std::string content = std::string(1000, 'k');

  UploadSession create(std::uint64_t now = kT) {
    UploadSessionRequest request;
    request.user_id = "u1";
    request.patient_id = "p1";
    request.file_name = "scan.pdf";
    request.content_sha256 = sha256_hex(std::string_view(content));
    request.declared_length = content.size();
    request.node_ids = {"n1"};
    return create_upload_session(root.path(), request, now);
  }
  std::filesystem::path data(const UploadSession& s) {
    return *upload_data_path(root.path(), s.id);
  }
};

TEST_F(UploadSessions, ANewSessionStartsEmptyWithAnHourToLive) {
  const UploadSession session = create();
  EXPECT_EQ(session.durable_offset, 0u);
  EXPECT_EQ(session.expires_at_ms, kT + 3'600'000);
  EXPECT_EQ(std::filesystem::file_size(data(session)), 0u);
  const std::string text = upload_session_to_json(session);
  EXPECT_NE(text.find("\"sourceMtimeMs\":null,\"nodeIds\":[\"n1\"]"), std::string::npos);
  EXPECT_EQ(text.find("completionRecovery"), std::string::npos);
  const auto loaded = load_upload_session(root.path(), session.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(upload_session_to_json(*loaded), text);

  UploadSessionRequest bad;
  bad.content_sha256 = std::string(64, 'A');
  EXPECT_EQ(testing::outcome([&] { create_upload_session(root.path(), bad, kT); }),
            "ValidationError: contentSha256 must be 64 lowercase hex characters");
}

TEST_F(UploadSessions, UncanonicalIdsAreNeverTurnedIntoPaths) {
  UploadSession session = create();
  const std::string canonical = session.id;
  std::string upper = canonical;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = canonical;
  std::erase(bare, '-');
  for (const std::string& id : {upper, bare, "{" + canonical + "}", std::string("../x")}) {
    SCOPED_TRACE(id);
    session.id = id;
    EXPECT_EQ(testing::outcome([&] { write_upload_session(root.path(), session); }),
              "ValidationError: invalid upload session id");
    EXPECT_EQ(testing::outcome([&] { open_upload_data_for_append(root.path(), session); }),
              "ValidationError: invalid upload session id");
    EXPECT_FALSE(load_upload_session(root.path(), id));
  }
}

TEST_F(UploadSessions, RecordsFromOtherWritersReadByTheSameRules) {
  const std::string base =
      R"("id":"x","userId":"u","patientId":"p","fileName":"f","declaredLength":3,"contentSha256":"c",)"
      R"("createdAtMs":1,"expiresAtMs":2,"durableOffset":0)";
  const std::pair<std::string, bool> cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"unknown":{"a":1})" + "}", true},
      {"{" + base + R"(,"completionRecovery":null)" + "}", true},
      {"{" + base + R"(,"durableOffset":1)" + "}", false},
      {"{" + base + "} {}", false},
      {R"({"id":"x"})", false},
      {"{" + base + R"(,"nodeIds":"n")" + "}", false},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;
    const bool readable = c.second;
    SCOPED_TRACE(text);
    EXPECT_EQ(testing::outcome([&] {
                const UploadSession s = upload_session_from_json(text);
                EXPECT_TRUE(s.node_ids.empty());
              }),
              readable ? "ok" : "IoError: the upload session record is unreadable");
  }
}

TEST_F(UploadSessions, OpeningForTheNextRangeCutsUnrecordedBytes) {
  UploadSession session = create();
  write_bytes(data(session), content);
  session.durable_offset = 600;
  {
    platform::UniqueFd fd = open_upload_data_for_append(root.path(), session);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 600);
  }
  EXPECT_EQ(std::filesystem::file_size(data(session)), 600u);
  session.durable_offset = 1200;
  EXPECT_EQ(testing::outcome([&] { open_upload_data_for_append(root.path(), session); }),
            "IoError: the upload data is shorter than its recorded offset");
  EXPECT_EQ(std::filesystem::file_size(data(session)), 600u);
  std::filesystem::remove(data(session));
  EXPECT_EQ(testing::outcome([&] { open_upload_data_for_append(root.path(), session); }),
            "IoError: open upload data: NotFound");
}

TEST_F(UploadSessions, VerifyTellsWhyTheDataIsNotReady) {
  UploadSession session = create();
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::string bytes;
    std::string expected;
  };
  std::string last_byte_changed = content;
  last_byte_changed.back() = 'x';
  const Case cases[] = {
      {"half", 500, content.substr(0, 500), "incomplete 500"},
      {"whole", 1000, content, "ready"},
      {"changed", 1000, last_byte_changed, "digest"},
      {"longer", 1000, content + "!", "length 1000"},
      {"shorter", 1000, content.substr(0, 999), "length 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(data(session), c.bytes);
    session.durable_offset = c.offset;
    const UploadVerifyOutcome outcome = verify_upload_data(root.path(), session);
    std::string seen;
    if (auto* p = std::get_if<std::filesystem::path>(&outcome))
      seen = *p == data(session) ? "ready" : "wrong path";
    if (auto* i = std::get_if<UploadIncomplete>(&outcome))
      seen = "incomplete " + std::to_string(i->durable_offset);
    if (auto* l = std::get_if<UploadLengthMismatch>(&outcome))
      seen = "length " + std::to_string(l->length);
    if (std::holds_alternative<UploadDigestMismatch>(outcome)) seen = "digest";
    if (auto* f = std::get_if<UploadCheckFailed>(&outcome)) seen = "failed " + f->message;
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(UploadSessions, DeadlinesHoldWhenTheClockIsSetBack) {
  UploadSession session = create(kT);
  touch_upload_session(session, kT + 30 * kMinute);
  EXPECT_EQ(upload_session_deadlines(session, kT + 30 * kMinute),
            std::make_pair(kT + 90 * kMinute, kT + 24 * 60 * kMinute));
  // The clock jumps back ten minutes before the creation: both anchors are taken.
  const std::uint64_t back = kT - 10 * kMinute;
  EXPECT_EQ(upload_session_deadlines(session, back),
            std::make_pair(kT + 50 * kMinute, kT + (24 * 60 - 10) * kMinute));
  // Anchors once set do not move.
  EXPECT_EQ(upload_session_deadlines(session, back - kMinute).first, kT + 50 * kMinute);
  EXPECT_FALSE(upload_session_expired(session, kT + 49 * kMinute));
  EXPECT_TRUE(upload_session_expired(session, kT + 50 * kMinute));
  // A touch clears the idle anchor only.
  touch_upload_session(session, back);
  EXPECT_EQ(upload_session_deadlines(session, back),
            std::make_pair(back + 60 * kMinute, kT + (24 * 60 - 10) * kMinute));
  remove_upload_session_dir(root.path(), session.id);
  EXPECT_EQ(upload_session_absolute_deadline(session, kT), kT + 24 * 60 * kMinute);
}

TEST_F(UploadSessions, DeadlinesSaturateInsteadOfWrapping) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  UploadSession session;
  session.id = "0b6f1c9e-3d2a-4f55-8e1b-7c0d2e4f6a8b";
  session.created_at_ms = kTop - 10;
  touch_upload_session(session, kTop - 10);
  EXPECT_EQ(session.expires_at_ms, kTop);
  EXPECT_EQ(upload_session_deadlines(session, kTop - 10), std::make_pair(kTop, kTop));
  EXPECT_FALSE(upload_session_expired(session, kTop - 1));
  forget_upload_clock_anchor(session.id);
}

TEST_F(UploadSessions, RemovalForgetsAnchorsEvenOfAFolderAlreadyGone) {
  UploadSession session = create(kT);
  EXPECT_EQ(upload_session_deadlines(session, kT - kMinute).second,
            kT - kMinute + 24 * 60 * kMinute);
  remove_upload_session_dir(root.path(), session.id);
  EXPECT_FALSE(std::filesystem::exists(*upload_session_dir(root.path(), session.id)));
  remove_upload_session_dir(root.path(), session.id);
  EXPECT_EQ(upload_session_deadlines(session, kT).second, kT + 24 * 60 * kMinute);
}

TEST(UploadSessionRecord, ShortArraysNameTheFirstMemberWithoutADefault) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::string six = R"(["s","u","p","f.jpg",3,"ab")";
  const Case cases[] = {
      {six + "]", "invalid length 8, expected struct UploadSession with 12 elements"},
      {six + ",null]", "invalid length 8, expected struct UploadSession with 12 elements"},
      {six + ",null,[],1,2]", "invalid length 10, expected struct UploadSession with 12 elements"},
      {six + ",null,[],1,2,0]", "ok"},
      {six + ",null,[],1,2,0,null,1]", "trailing characters"},
      {"[]", "invalid length 0, expected struct UploadSession with 12 elements"},
  };
  for (const Case& c : cases) {
    std::string got = "ok";
    try {
      json::read_record_from_bytes<UploadSession>(c.input);
    } catch (const json::ReadError& e) {
      got = e.bare_message();
    }
    EXPECT_EQ(got, c.message) << c.input;
  }
}

// The bare refusal of reading `text` as the record R from a file's bytes; "" when it reads.
template <class R>
std::string record_refusal(const std::string& text) {
  try {
    json::read_record_from_bytes<R>(text);
    return "";
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
}

TEST(UploadSessionRecords, PresenceNullsAndTheHandoffRecordsLengths) {
  const std::string object =
      R"({"id":"s1","userId":"u1","patientId":"p1","fileName":"scan.jpg","declaredLength":10,)"
      R"("contentSha256":"ab","createdAtMs":1,"expiresAtMs":2,"durableOffset":0)";
  struct Case {
    std::string what;
    std::function<std::string()> read;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"session without optionals", [&] { return record_refusal<UploadSession>(object + "}"); },
       ""},
      {"node ids null",
       [&] { return record_refusal<UploadSession>(object + R"(,"nodeIds":null})"); },
       "invalid type: null, expected a sequence"},
      {"empty recovery",
       [&] { return record_refusal<UploadSession>(object + R"(,"completionRecovery":{}})"); },
       "missing field `jobIds`"},
      {"recovery null",
       [&] { return record_refusal<UploadSession>(object + R"(,"completionRecovery":null})"); },
       ""},
      {"length -1",
       [&] {
         return record_refusal<UploadSession>(
             R"({"id":"s","userId":"u","patientId":"p","fileName":"f","declaredLength":-1})");
       },
       "invalid value: integer `-1`, expected u64"},
      {"offset 1e3",
       [&] {
         std::string text = object;
         text.replace(text.find(R"("durableOffset":0)"), 17, R"("durableOffset":1e3)");
         return record_refusal<UploadSession>(text + "}");
       },
       "invalid type: floating point `1000.0`, expected u64"},
      {"empty session", [&] { return record_refusal<UploadSession>("{}"); }, "missing field `id`"},
      {"pending of one", [&] { return record_refusal<PendingSession>(R"([["j1"]])"); },
       "invalid length 1, expected struct PendingSession with 4 elements"},
      {"pending of three", [&] { return record_refusal<PendingSession>(R"([["s1"],null,true])"); },
       "invalid length 3, expected struct PendingSession with 4 elements"},
      {"pending of four", [&] { return record_refusal<PendingSession>(R"([["s1"],null,true,5])"); },
       ""},
      {"pending audited null",
       [&] {
         return record_refusal<PendingSession>(
             R"({"stagingIds":[],"audited":null,"startedAtMs":1})");
       },
       "invalid type: null, expected a boolean"},
      {"completed of two", [&] { return record_refusal<CompletedSession>(R"([["j1"],5])"); }, ""},
      {"completed of one", [&] { return record_refusal<CompletedSession>(R"([["j1"]])"); },
       "invalid length 1, expected struct CompletedSession with 3 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(), c.refusal) << c.what;
  }
  const UploadSession read = json::read_record_from_bytes<UploadSession>(object + "}");
  EXPECT_EQ(read.source_mtime_ms, std::nullopt);
  EXPECT_TRUE(read.node_ids.empty());
  EXPECT_EQ(read.completion_recovery, std::nullopt);
}

TEST(UploadIoKinds, SystemErrorsNameTheirKindInCamelCase) {
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "NotFound"},
      {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},
      {EBUSY, "ResourceBusy"},
      {ENOSPC, "StorageFull"},
      {EDQUOT, "StorageFull"},
      {EROFS, "ReadOnlyFilesystem"},
      {ENOTDIR, "NotADirectory"},
      {EISDIR, "IsADirectory"},
      {EXDEV, "CrossesDevices"},
      {EINTR, "Interrupted"},

      {0, "Other"},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(io_error_kind_name(code), kind) << code;
}

}  // namespace
}  // namespace keldrin::jobs
