#include <gtest/gtest.h>

#include <fstream>

#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/upload_handoff.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_dir.hpp"

namespace keldrin::jobs {
namespace {

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kT = 1'767'225'600'000;

class UploadSweep : public ::testing::Test {
 protected:
  testing::TempDir root;

  UploadSession make(std::string user, std::uint64_t length, std::uint64_t offset,
                     std::uint64_t created = kT) {
    UploadSessionRequest request;
    request.user_id = std::move(user);
    request.patient_id = "p";
    request.file_name = "f";
    request.content_sha256 = sha256_hex(std::string_view("x"));
    request.declared_length = length;
    UploadSession session = create_upload_session(root.path(), request, created);
    session.durable_offset = offset;
    write_upload_session(root.path(), session);
    return session;
  }
  std::filesystem::path folder(const UploadSession& s) {
    return *upload_session_dir(root.path(), s.id);
  }
};

TEST_F(UploadSweep, ClosingFollowsTheSessionsState) {
  UploadSession receiving = make("a", 1'000'000, 0, kT - 2 * kHour);
  touch_upload_session(receiving, kT - 61 * kMinute);
  EXPECT_TRUE(upload_session_closed(root.path(), receiving, kT, JournalHint::Unknown, false));
  UploadSession received = receiving;
  received.durable_offset = received.declared_length;
  EXPECT_FALSE(upload_session_closed(root.path(), received, kT, JournalHint::Unknown, false));
  EXPECT_TRUE(
      upload_session_closed(root.path(), received, kT + 22 * kHour, JournalHint::Unknown, false));

  UploadSession handing_off = make("a", 100, 10, kT - 4 * kHour);
  touch_upload_session(handing_off, kT - 3 * kHour);
  write_upload_handoff(root.path(), handing_off.id,
                       {{util::new_uuid_v4()}, std::nullopt, false, kT});
  EXPECT_FALSE(upload_session_closed(root.path(), handing_off, kT, JournalHint::Unknown, false));

  UploadSession completed = make("a", 1, 1);
  record_completion_in_session(root.path(), completed, {{}, kT, kT + 5 * kHour});
  completed.completion_recovery = CompletedSession{{}, kT, kT + 5 * kHour};
  write_upload_completion(root.path(), completed.id, {{}, kT, std::nullopt});
  EXPECT_FALSE(upload_session_closed(root.path(), completed, kT + 5 * kHour - 1,
                                     JournalHint::Unknown, false));
  EXPECT_TRUE(
      upload_session_closed(root.path(), completed, kT + 5 * kHour, JournalHint::Unknown, false));
}

TEST_F(UploadSweep, ReservationsCountOnlyOpenSessions) {
  make("A", 100, 0);
  make("A", 80, 30);
  make("B", 10, 0);
  EXPECT_EQ(upload_reservations(root.path(), "A", kT).user_sessions, 2u);
  EXPECT_EQ(upload_reservations(root.path(), "A", kT).user_remaining_bytes, 150u);
  EXPECT_EQ(upload_reservations(root.path(), "A", kT).total_remaining_bytes, 160u);
  make("A", 70, 70);  // fully received, no journal: still open, nothing left to receive
  const UploadSession handing_off = make("A", 500, 0);
  write_upload_handoff(root.path(), handing_off.id,
                       {{util::new_uuid_v4()}, std::nullopt, false, kT});
  const UploadSession no_data = make("A", 900, 0);
  std::filesystem::remove(folder(no_data) / "data.part");
  const UploadReservations after = upload_reservations(root.path(), "A", kT);
  EXPECT_EQ(after.user_sessions, 3u);
  EXPECT_EQ(after.user_remaining_bytes, 150u);
  EXPECT_EQ(after.total_remaining_bytes, 160u);
  testing::TempDir empty;
  EXPECT_EQ(upload_reservations(empty.path(), "A", kT).user_sessions, 0u);
}

TEST_F(UploadSweep, TheSweepRemovesClosedAndAbandonedFoldersButNeverARunningCompletion) {
  const UploadSession open = make("a", 100, 0);
  const UploadSession expired = make("a", 100, 0, kT - 2 * kHour);
  const UploadSession running = make("a", 100, 0, kT - 2 * kHour);
  const auto sessions = upload_sessions_root(root.path());
  std::filesystem::create_directories(sessions / "ABC");
  std::ofstream(sessions / "stray.txt") << "x";
  const UploadSession unreadable = make("a", 100, 0);
  std::ofstream(folder(unreadable) / "session.json", std::ios::trunc) << "{";

  UploadCompletionRole leader = join_or_lead_upload_completion(running.id);
  EXPECT_EQ(remove_upload_session(root.path(), running.id), RemoveOutcome::Busy);
  EXPECT_EQ(sweep_upload_sessions(root.path(), kT), 3u);  // expired, ABC, unreadable
  EXPECT_TRUE(std::filesystem::exists(folder(open)));
  EXPECT_TRUE(std::filesystem::exists(folder(running)));
  EXPECT_FALSE(std::filesystem::exists(folder(expired)));
  EXPECT_FALSE(std::filesystem::exists(sessions / "ABC"));
  EXPECT_TRUE(std::filesystem::exists(sessions / "stray.txt"));
  leader = UploadCompletionSubscription(nullptr);
  EXPECT_EQ(sweep_upload_sessions_except(root.path(), kT, {running.id}), 0u);
  EXPECT_EQ(sweep_upload_sessions(root.path(), kT), 1u);
  EXPECT_EQ(remove_upload_session(root.path(), open.id), RemoveOutcome::Removed);
  EXPECT_EQ(remove_upload_session(root.path(), "not-an-id"), RemoveOutcome::NotRemoved);
}

}  // namespace
}  // namespace keldrin::jobs
