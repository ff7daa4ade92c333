// The host's background loops: the session-activity writer behind a real server over TLS and
// a real vault (started by the first authenticated request, flushing periodically and once
// more, bounded, at stop), and the hourly sweep of expired upload sessions in a real folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "host_test_support.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/upload_session.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/server/background_loops.hpp"
#include "keldrin/server/server.hpp"
#include "log_capture.hpp"
#include "service_vault.hpp"
#include "temp_dir.hpp"
#include "tls_client.hpp"
#include "wait.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testclient::Client;

class ActivityWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = load_or_create_host_tls(vault_.data_folder(), {"localhost", "127.0.0.1"});
    context_ = testhost::vault_context(vault_);
    const std::vector<std::string> permissions = {"manage_settings", "view_all_patients"};
    context_->role_policy->set_role_permissions("admin", permissions);
    router_.add("POST", "/api/whoami",
                std::make_shared<const RouteGroup>(RouteGroup{.authenticate = true}),
                [](Request&) { return Response::json(200, "null"); });
  }

  // A one-hour session whose last activity lies two minutes back, so its next request is
  // recorded as activity. Answers the bearer token.
  std::string sign_in(const std::string& username) {
    return testhost::sign_in(*context_->pool, username, "admin", util::utc_now_millis() - 120s,
                             3600)
        .token;
  }

  std::string last_activity(const std::string& token) {
    auto connection = context_->pool->acquire();
    return connection.query_one<std::string>("SELECT last_activity FROM sessions WHERE token = ?",
                                             auth::session_token_digest(token));
  }

  void start(ServerOptions options) {
    server_ = HostServer::serve_host(tls_, "127.0.0.1", 0, router_, context_, options);
  }

  // Whole milliseconds the stop took.
  std::chrono::milliseconds stop() {
    const auto started = Steady::now();
    server_->serve_until_shutdown(5s);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  }

  void use(const std::string& token) {
    Client client(server_->port());
    const auto reply =
        client.request("POST", "/api/whoami", "{}", {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  testing::ServiceVault vault_;
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  Router router_;
  std::unique_ptr<HostServer> server_;
};

TEST_F(ActivityWriterTest, ActivityReachesTheTableAtTheNextFlushNotAtTheRequest) {
  const auto token = sign_in("ada");
  const auto before = last_activity(token);
  start(ServerOptions{.activity_flush_period = 400ms});
  use(token);
  EXPECT_EQ(last_activity(token), before) << "written by the request itself";
  EXPECT_TRUE(testing::eventually([&] { return last_activity(token) > before; }, 5s));
  stop();
}

TEST_F(ActivityWriterTest, StopWritesWhatIsBufferedOnceMoreWithinFiveSeconds) {
  const auto token = sign_in("ada");
  const auto before = last_activity(token);
  start(ServerOptions{});  // the 30-second pause: only the stop can write it
  use(token);
  EXPECT_EQ(last_activity(token), before);
  EXPECT_LT(stop(), 5s);
  EXPECT_GT(last_activity(token), before);
}

TEST_F(ActivityWriterTest, FinalFlushThatCannotFinishIsAbandonedAtFiveSeconds) {
  const auto token = sign_in("ada");
  const auto before = last_activity(token);
  start(ServerOptions{});
  use(token);
  // Another writer holds the database: the flush waits in the busy handler (10 s budget).
  auto holder = context_->pool->acquire();
  holder.execute_batch("BEGIN IMMEDIATE");
  const auto took = stop();
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7s) << "the stop waited for the blocked flush";
  holder.execute_batch("ROLLBACK");
  // The abandoned flush owns what it uses and ends by itself once the lock is gone.
  EXPECT_TRUE(testing::eventually([&] { return last_activity(token) > before; }, 15s));
}

TEST(ActivityRecorderTest, WriterStartsOnceAndStopsAtOnceWithNothingBuffered) {
  testing::TempVault vault;
  testing::LogCapture log({"keldrin_server::background", "keldrin_core::auth::session_repository"});
  {
    SessionActivityRecorder idle(vault.pool(), 50ms);
    EXPECT_FALSE(idle.writer_started());
    const auto started = Steady::now();
    idle.stop();
    EXPECT_LT(Steady::now() - started, 1s);
    idle.start_activity_writer();
    EXPECT_FALSE(idle.writer_started()) << "a stopped recorder starts nothing";
  }
  {
    SessionActivityRecorder recorder(vault.pool(), 30s);
    recorder.start_activity_writer();
    recorder.start_activity_writer();
    EXPECT_TRUE(recorder.writer_started());
    const auto started = Steady::now();
    recorder.stop();
    EXPECT_LT(Steady::now() - started, 1s) << "an empty buffer ends the writer at once";
  }
  {
    // A closed pool gets no final flush: the entry is not even tried.
    SessionActivityRecorder recorder(vault.pool(), 30s);
    recorder.buffer()->record_activity(std::string(64, 'a'), util::utc_now_millis(), true, 3600);
    recorder.start_activity_writer();
    vault.pool()->close();
    recorder.stop();
    EXPECT_EQ(recorder.buffer()->pending_count(), 1u);
  }
  EXPECT_EQ(log.all_text(), "");
}

class UploadSweepLoopTest : public ::testing::Test {
 protected:
  jobs::UploadSession session_created(std::uint64_t created_ms) {
    return testhost::upload_session_created(dir_.path(), created_ms);
  }
  static std::uint64_t now_ms() { return testhost::unix_now_ms(); }
  fs::path folder_of(const jobs::UploadSession& session) {
    return *jobs::upload_session_dir(dir_.path(), session.id);
  }

  testing::TempDir dir_{"keldrin-sweep"};
};

TEST_F(UploadSweepLoopTest, EachTurnRemovesExpiredSessionsAndLogsOnlyWhenItRemovedAny) {
  testing::LogCapture log({"keldrin_server::background"});
  const auto live = session_created(now_ms());
  const auto expired = session_created(now_ms() - 2 * 86'400'000);
  const auto also_expired = session_created(now_ms() - 3 * 86'400'000);
  {
    UploadSessionSweep sweep(dir_.path(), 100ms);
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(folder_of(expired)); }, 5s));
    // Several more turns that find nothing.
    std::this_thread::sleep_for(500ms);
    const auto started = Steady::now();
    sweep.stop();
    EXPECT_LT(Steady::now() - started, 1s);
  }
  EXPECT_FALSE(fs::exists(folder_of(also_expired)));
  EXPECT_TRUE(fs::exists(folder_of(live)));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.all_text();
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].message, "expired upload sessions removed removed=2");
}

TEST_F(UploadSweepLoopTest, FirstSweepWaitsAFullPauseAndStopEndsTheWait) {
  const auto expired = session_created(now_ms() - 2 * 86'400'000);
  auto sweep = start_hourly_tasks(dir_.path());
  std::this_thread::sleep_for(200ms);
  const auto started = Steady::now();
  sweep->stop();
  EXPECT_LT(Steady::now() - started, 1s);
  EXPECT_TRUE(fs::exists(folder_of(expired))) << "the first sweep runs an hour after the start";
}

}  // namespace
}  // namespace keldrin::server
