#include "keldrin/core/jobs/upload_handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::jobs {
namespace {

constexpr std::uint64_t kNow = 1'767'225'600'000;

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UploadHandoff : public ::testing::Test {
 protected:
  testing::TempDir root;
  UploadSession session = make_session();

  UploadSession make_session() {
    UploadSessionRequest request;
    request.user_id = "u";
    request.patient_id = "p";
    request.file_name = "f.jpg";
    request.content_sha256 = sha256_hex(std::string_view(""));
    return create_upload_session(root.path(), request, kNow);
  }
  std::filesystem::path folder() const { return *upload_session_dir(root.path(), session.id); }
  std::string kind(const HandoffState& state) const {
    return std::visit(
        [](const auto& s) -> std::string {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, HandoffNone>) return "none";
          if constexpr (std::is_same_v<S, HandoffPending>) return "pending";
          if constexpr (std::is_same_v<S, HandoffCompleted>) return "completed";
          return "quarantined";
        },
        state);
  }
};

TEST_F(UploadHandoff, JournalsWithBadIdsAreRefusedAndQuarantinedWhenFoundOnDisk) {
  const std::string a = util::new_uuid_v4();
  const std::string b = util::new_uuid_v4();
  struct Case {
    PendingSession pending;
    bool valid;
  };
  const Case cases[] = {
      {{{a}, std::nullopt, false, kNow}, true},
      {{{a, b}, std::vector<std::string>{a, b}, true, kNow}, true},
      {{{}, std::nullopt, false, kNow}, false},
      {{{a, b}, std::vector<std::string>{a}, false, kNow}, false},
      {{{"A" + a.substr(1)}, std::nullopt, false, kNow}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pending_session_to_json(c.pending));
    EXPECT_EQ(testing::outcome([&] { write_upload_handoff(root.path(), session.id, c.pending); }),
              c.valid ? "ok" : "ValidationError: invalid upload handoff job ids");
    std::filesystem::remove_all(folder() / "pending.json.corrupt");
    std::filesystem::remove(folder() / "pending.quarantined");
    write_text(folder() / "pending.json", pending_session_to_json(c.pending));
    EXPECT_EQ(kind(read_upload_handoff(root.path(), session.id, kNow)),
              c.valid ? "pending" : "quarantined");
  }
  EXPECT_EQ(pending_session_to_json({{a}, std::nullopt, false, 5}),
            R"({"stagingIds":[")" + a + R"("],"jobIds":null,"audited":false,"startedAtMs":5})");
}

TEST_F(UploadHandoff, ACommitInterruptedBeforeItsRenameIsFinishedByTheNextRead) {
  const std::string job = util::new_uuid_v4();
  write_upload_handoff(root.path(), session.id,
                       {{util::new_uuid_v4()}, std::vector<std::string>{job}, true, kNow});
  const CompletedSession completed = completed_session_record(session, {job}, kNow + 5);
  EXPECT_EQ(completed.expires_at_ms, kNow + 86'400'000);
  // Steps 1 and 2 of the commit happened, then the host stopped.
  record_completion_in_session(root.path(), session, completed);
  write_text(folder() / "pending.json", completed_session_to_json(completed));
  EXPECT_FALSE(upload_completion_exists(root.path(), session.id));

  const HandoffState state = read_upload_handoff(root.path(), session.id, kNow);
  ASSERT_EQ(kind(state), "completed");
  ASSERT_TRUE(std::get<HandoffCompleted>(state).finished);
  EXPECT_EQ(std::get<HandoffCompleted>(state).finished->job_ids, std::vector<std::string>{job});
  EXPECT_FALSE(std::filesystem::exists(folder() / "pending.json"));
  EXPECT_EQ(read_upload_completion(root.path(), session.id)->job_ids,
            std::vector<std::string>{job});
  EXPECT_EQ(load_upload_session(root.path(), session.id)->completion_recovery->job_ids,
            std::vector<std::string>{job});

  // A completion record that also names staging ids is no commit: it is quarantined.
  UploadSession other = make_session();
  write_text(*upload_session_dir(root.path(), other.id) / "pending.json",
             R"({"jobIds":[],"completedAtMs":1,"stagingIds":[]})");
  EXPECT_EQ(kind(read_upload_handoff(root.path(), other.id, kNow)), "quarantined");
}

TEST_F(UploadHandoff, ACompletionRecordWinsOverAStaleJournal) {
  write_upload_handoff(root.path(), session.id, {{util::new_uuid_v4()}, std::nullopt, false, kNow});
  write_upload_completion(root.path(), session.id, {{}, kNow, std::nullopt});
  EXPECT_EQ(kind(read_upload_handoff(root.path(), session.id, kNow)), "completed");
  EXPECT_EQ(read_text(folder() / "completed.json"),
            R"({"jobIds":[],"completedAtMs":1767225600000})");
}

TEST_F(UploadHandoff, UnreadableJournalsAreMovedAsideAndWarnedAboutOnce) {
  testing::LogCapture log({"keldrin_core::jobs::upload_handoff"});
  write_text(folder() / "pending.json", "{broken");
  EXPECT_EQ(kind(read_upload_handoff(root.path(), session.id, kNow)), "quarantined");
  EXPECT_EQ(read_text(folder() / "pending.json.corrupt"), "{broken");
  EXPECT_EQ(read_text(folder() / "pending.quarantined"), "true");
  write_text(folder() / "pending.json", "second");
  EXPECT_EQ(kind(read_upload_handoff(root.path(), session.id, kNow)), "quarantined");
  EXPECT_EQ(read_text(folder() / ("pending.json.corrupt." + std::to_string(kNow))), "second");
  EXPECT_EQ(log.matching("upload handoff journal is unreadable").size(), 1u);
  // With the journal gone the session stays quarantined.
  EXPECT_EQ(kind(read_upload_handoff(root.path(), session.id, kNow)), "quarantined");
}

TEST_F(UploadHandoff, ALostQuarantineMarkerIsRestored) {
  write_text(folder() / "pending.json.corrupt.17", "x");
  EXPECT_FALSE(upload_handoff_quarantined(root.path(), session.id));
  const HandoffScan scan = scan_upload_handoffs(root.path(), kNow);
  EXPECT_TRUE(upload_handoff_quarantined(root.path(), session.id));
  EXPECT_EQ(scan.quarantined_count, 1u);
  EXPECT_TRUE(scan.degraded);
}

TEST_F(UploadHandoff, TheScanProtectsStagingOfUnfinishedHandoffs) {
  testing::TempDir empty;
  const HandoffScan none = scan_upload_handoffs(empty.path(), kNow);
  EXPECT_FALSE(none.degraded);
  EXPECT_TRUE(none.protected_staging_ids.empty());

  const std::string staging = util::new_uuid_v4();
  write_upload_handoff(root.path(), session.id, {{staging}, std::nullopt, false, kNow});
  UploadSession done = make_session();
  write_upload_completion(root.path(), done.id, {{}, kNow, std::nullopt});
  const HandoffScan scan = scan_upload_handoffs(root.path(), kNow);
  EXPECT_EQ(scan.protected_staging_ids, std::set<std::string>{staging});
  EXPECT_FALSE(scan.degraded);
  EXPECT_TRUE(scan.unreadable_session_ids.empty());
}

TEST_F(UploadHandoff, TwoConcurrentCompletionsMakeOneHandoff) {
  std::atomic<int> handoffs{0};
  std::latch both_joined(2);
  auto complete = [&]() -> UploadCompletionOutcome {
    UploadCompletionRole role = join_or_lead_upload_completion(session.id);
    both_joined.arrive_and_wait();
    if (auto* follower = std::get_if<UploadCompletionSubscription>(&role)) return follower->wait();
    auto& leader = std::get<std::unique_ptr<UploadCompletionLeader>>(role);
    UploadCompletionOutcome outcome;
    const HandoffState state = read_upload_handoff(root.path(), session.id, kNow);
    if (std::holds_alternative<HandoffNone>(state)) {
      ++handoffs;
      const std::string staging = util::new_uuid_v4();
      write_upload_handoff(root.path(), session.id, {{staging}, std::nullopt, false, kNow});
      write_upload_handoff(root.path(), session.id,
                           {{staging}, std::vector<std::string>{staging}, true, kNow});
      const CompletedSession completed = completed_session_record(session, {staging}, kNow);
      commit_upload_completion(root.path(), session, completed, kNow);
      outcome.completed = completed;
    }
    leader->publish(outcome);
    return outcome;
  };
  UploadCompletionOutcome first;
  UploadCompletionOutcome second;
  std::thread a([&] { first = complete(); });
  std::thread b([&] { second = complete(); });
  a.join();
  b.join();
  EXPECT_EQ(handoffs.load(), 1);
  ASSERT_TRUE(first.completed && second.completed);
  EXPECT_EQ(first.completed->job_ids, second.completed->job_ids);
  EXPECT_FALSE(upload_completion_running(session.id));
  EXPECT_EQ(read_upload_completion(root.path(), session.id)->job_ids, first.completed->job_ids);
  EXPECT_FALSE(std::filesystem::exists(folder() / "pending.json"));
}

TEST_F(UploadHandoff, AFollowerOfALeaderThatGaveUpIsTold) {
  UploadCompletionRole leader = join_or_lead_upload_completion(session.id);
  UploadCompletionRole follower = join_or_lead_upload_completion(session.id);
  ASSERT_TRUE(std::holds_alternative<UploadCompletionSubscription>(follower));
  leader = UploadCompletionSubscription(nullptr);  // releases the leader without an outcome
  const UploadCompletionOutcome outcome = std::get<UploadCompletionSubscription>(follower).wait();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "the upload completion stopped before it finished");
  EXPECT_FALSE(upload_completion_running(session.id));
}

}  // namespace
}  // namespace keldrin::jobs
