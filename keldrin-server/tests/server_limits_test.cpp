// Budgets with a hand-moved monotonic clock, budget settings, route classes and the
// histogram lines of the exposition.

#include <gtest/gtest.h>

#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/server/limits.hpp"
#include "keldrin/server/metrics.hpp"
#include "temp_vault.hpp"

namespace keldrin::server {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

TEST(AddressBudgetTest, WindowAllowsLimitEventsAndRefusalsDoNotCount) {
  FakeClock clock;
  AddressBudget budget(3, clock.fn());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(budget.try_spend("10.0.0.1"));
    clock.now += 10s;
  }
  EXPECT_FALSE(budget.try_spend("10.0.0.1"));
  EXPECT_TRUE(budget.try_spend("10.0.0.2")) << "another address is unaffected";
  // The oldest counted event was at +0 s; at exactly +60 s it leaves the window.
  clock.now += 29s;  // +59 s
  EXPECT_FALSE(budget.try_spend("10.0.0.1"));
  clock.now += 1s;  // +60 s
  EXPECT_TRUE(budget.try_spend("10.0.0.1"));
  clock.now += 10min;
  EXPECT_TRUE(budget.try_spend("10.0.0.3"));
  EXPECT_EQ(budget.tracked_keys(), 1u) << "silent addresses are pruned";
}

TEST(AddressBudgetTest, TwoLevelCheckHoldsTwentyWhateverTheLimit) {
  struct Case {
    std::size_t limit;
    int allowed;
  };
  for (const auto& c : {Case{1000, 20}, Case{5, 5}}) {
    FakeClock clock;
    AddressBudget budget(c.limit, clock.fn());
    int allowed = 0;
    for (int i = 0; i < 30; ++i) allowed += budget.try_spend_two_level("10.0.0.9") ? 1 : 0;
    EXPECT_EQ(allowed, c.allowed) << "limit " << c.limit;
  }
}

TEST(AddressBudgetTest, SettingsOutOfRangeAreRefused) {
  struct Case {
    std::size_t login, update;
    bool ok;
    const char* names;
  };
  const Case cases[] = {{0, 30, false, "login_budget_per_address"},
                        {1000, 2001, false, "update_budget_per_address"},
                        {1, 1, true, ""},
                        {1000, 2000, true, ""}};
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(check_budget_settings(c.login, c.update));
    } else {
      try {
        check_budget_settings(c.login, c.update);
        ADD_FAILURE() << c.login << "/" << c.update;
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
        EXPECT_NE(error.message().find(c.names), std::string::npos);
      }
    }
  }
}

TEST(RouteClassTest, PathsClassifyAsTheCountersExpect) {
  struct Case {
    const char* path;
    bool matched;
    RouteClass expected;
  };
  const Case cases[] = {
      {"/api/list_templates", true, RouteClass::template_},
      {"/api/get_patient", true, RouteClass::api_read},
      {"/api/create_patient", true, RouteClass::api_write},
      {"/api/upload_library", true, RouteClass::upload},
      {"/api/whoami", true, RouteClass::api_read},
      {"/api/abc", true, RouteClass::api_write},
      {"/api/verify_password_for", true, RouteClass::auth},
      {"/files/p1/thumbnails/a.jpg", true, RouteClass::files_thumb},
      {"/files/p1/previews/a.jpg", true, RouteClass::files_preview},
      {"/files/p1/originals/a.pdf", true, RouteClass::files_original},
      {"/upload-session", true, RouteClass::upload},
      {"/export-original/p1/a", true, RouteClass::export_},
      {"/library-files/k/n", true, RouteClass::library},
      {"/update/kdu", true, RouteClass::update},
      {"/metrics", true, RouteClass::other},
      {"/api/get_patient", false, RouteClass::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_route(c.path, c.matched), c.expected) << c.path;
  }
}

TEST(LatencyHistogramTest, BoundsAreInclusiveAndSlowRequestsOnlyReachInf) {
  LatencyHistogram histogram;
  histogram.observe(5000us);
  histogram.observe(31s);
  std::string out;
  histogram.render(out, "kd_audit_write_ms", "");
  EXPECT_NE(out.find("kd_audit_write_ms_bucket{le=\"5\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("kd_audit_write_ms_bucket{le=\"30000\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("kd_audit_write_ms_bucket{le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("kd_audit_write_ms_sum 31005.000\n"), std::string::npos);
  EXPECT_NE(out.find("kd_audit_write_ms_count 2\n"), std::string::npos);

  HostMetrics metrics;
  metrics.count(RouteClass::api_read, 404, 1ms);
  metrics.count(RouteClass::api_read, 503, 1ms);
  metrics.count(RouteClass::api_read, 302, 1ms);
  const auto text = render_metrics(metrics, std::nullopt);
  EXPECT_NE(text.find("kd_http_errors_total{class=\"api_read\",kind=\"4xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("kd_http_errors_total{class=\"api_read\",kind=\"5xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("kd_http_requests_total{class=\"api_read\"} 3\n"), std::string::npos);
  EXPECT_EQ(text.find("kd_sessions_rows"), std::string::npos);
}

}  // namespace
}  // namespace keldrin::server

namespace keldrin::server {
namespace {

TEST(UpdateAuditThrottleTest, OneAuditPerAddressAnHourWithinTheAddressCap) {
  FakeClock clock;
  UpdateAuditThrottle throttle(clock.fn());
  EXPECT_TRUE(throttle.allow_update_audit("10.0.0.1"));
  EXPECT_TRUE(throttle.allow_update_audit("::1")) << "another address in the same minute";
  clock.now += 3599s + 999ms;
  EXPECT_FALSE(throttle.allow_update_audit("10.0.0.1"));
  clock.now += 1ms;
  EXPECT_TRUE(throttle.allow_update_audit("10.0.0.1")) << "3600 s after the first";
  EXPECT_FALSE(throttle.allow_update_audit("10.0.0.1"));

  // Full: a new address is not audited, a tracked one keeps its hourly answer.
  UpdateAuditThrottle full(clock.fn());
  for (std::size_t i = 0; i < UpdateAuditThrottle::kMaxAddresses; ++i) {
    ASSERT_TRUE(full.allow_update_audit("10.1." + std::to_string(i)));
  }
  EXPECT_FALSE(full.allow_update_audit("10.2.0.1"));
  EXPECT_FALSE(full.allow_update_audit("10.1.7"));
  clock.now += 3600s;
  EXPECT_TRUE(full.allow_update_audit("10.2.0.1")) << "the old entries expired";
  EXPECT_EQ(full.tracked(), 1u);
}

TEST(PinReportLimiterTest, LimitPerKeyInAnyWindowAndNoNewKeyPastTheCap) {
  FakeClock clock;
  PinReportLimiter limiter(5, 3600s, clock.fn());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.throttle_client_report("ws-1")) << i;
    clock.now += 1s;
  }
  EXPECT_FALSE(limiter.throttle_client_report("ws-1"));
  EXPECT_TRUE(limiter.throttle_client_report("ws-2"));
  clock.now += 3600s - 5s - 1ms;
  EXPECT_FALSE(limiter.throttle_client_report("ws-1")) << "refusals do not count";
  clock.now += 1ms;  // the first report is exactly one window old
  EXPECT_TRUE(limiter.throttle_client_report("ws-1"));
  EXPECT_FALSE(limiter.throttle_client_report("ws-1"));

  PinReportLimiter crowded(2, 60s, clock.fn());
  for (std::size_t i = 0; i < PinReportLimiter::kMaxKeys; ++i) {
    ASSERT_TRUE(crowded.throttle_client_report("k" + std::to_string(i)));
  }
  EXPECT_FALSE(crowded.throttle_client_report("new"));
  EXPECT_TRUE(crowded.throttle_client_report("k3")) << "a known key below its limit goes on";
  clock.now += 60s;
  EXPECT_TRUE(crowded.throttle_client_report("new"));
}

}  // namespace
}  // namespace keldrin::server

namespace keldrin::server {
namespace {

TEST(PoolProbeTest, ProbeTimesItsAcquireAndCountsThoseThatWaitedOutTheTimeout) {
  keldrin::testing::TempVault vault;
  db::PoolOptions options = db::vault_pool_options(1);
  options.acquire_timeout = std::chrono::milliseconds(50);
  auto pool = db::Pool::open(db::database_connect_options(vault.database_path(), vault.key(), true),
                             options);
  pool->acquire();  // the first connection is opened outside the measured probes
  HostMetrics metrics;
  probe_pool_once(metrics, *pool);
  EXPECT_EQ(metrics.pool_probe.count(), 1u);
  EXPECT_EQ(metrics.pool_probe_timeouts.load(), 0u);
  {
    auto held = pool->acquire();
    probe_pool_once(metrics, *pool);
  }
  EXPECT_EQ(metrics.pool_probe.count(), 2u);
  EXPECT_EQ(metrics.pool_probe_timeouts.load(), 1u);
  std::string out;
  metrics.pool_probe.render(out, "kd_db_pool_acquire_probe_ms", "");
  EXPECT_EQ(out.find("kd_db_pool_acquire_probe_ms_bucket{le=\"25\"} 2\n"), std::string::npos)
      << "the probe that waited 50 ms is not among the fast ones\n"
      << out;
  EXPECT_NE(out.find("kd_db_pool_acquire_probe_ms_count 2\n"), std::string::npos) << out;

  // The loop probes on its own until it is stopped.
  auto shared_metrics = std::make_shared<HostMetrics>();
  {
    PoolProbeLoop loop(shared_metrics, pool, std::chrono::milliseconds(10));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (shared_metrics->pool_probe.count() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }
  const auto stopped_at = shared_metrics->pool_probe.count();
  EXPECT_GE(stopped_at, 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(shared_metrics->pool_probe.count(), stopped_at) << "no probe after the stop";
}

}  // namespace
}  // namespace keldrin::server
