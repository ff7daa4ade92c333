// The table of running transfers: cancelling by id or all, waking the waiters, the accepted
// job of an upload, and the registry attached to a host client.

#include <gtest/gtest.h>

#include <thread>

#include "keldrin/client/host_client.hpp"
#include "keldrin/client/transfer_registry.hpp"
#include "keldrin/core/jobs/jobs_accepted.hpp"

namespace keldrin::client {
namespace {

TEST(ClientTransferRegistry, CancelsOneTransferByExactIdOrAllOfThem) {
  auto registry = new_transfer_registry(nullptr);
  EXPECT_EQ(cancel_transfers(*registry, std::nullopt), 0u);

  TransferEntry a;
  TransferEntry b;
  registry->add("a-id", a);
  registry->add("b-id", b);

  EXPECT_EQ(cancel_transfers(*registry, std::string("A-ID")), 0u);
  EXPECT_EQ(cancel_transfers(*registry, std::string("a-id ")), 0u);
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());

  // Twice while the entry is still there: signalled both times, and it stays.
  EXPECT_EQ(cancel_transfers(*registry, std::string("a-id")), 1u);
  EXPECT_EQ(cancel_transfers(*registry, std::string("a-id")), 1u);
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_EQ(registry->size(), 2u);

  EXPECT_EQ(cancel_transfers(*registry, std::nullopt), 2u);
  EXPECT_TRUE(b.is_cancelled());

  registry->remove("a-id");
  EXPECT_EQ(cancel_transfers(*registry, std::string("a-id")), 0u);
  EXPECT_EQ(cancel_transfers(*registry, std::nullopt), 1u);
}

TEST(ClientTransferRegistry, CancellingWakesAWaitingTransferAtOnce) {
  auto registry = new_transfer_registry(nullptr);
  TransferEntry entry;
  registry->add("t", entry);

  const auto started = std::chrono::steady_clock::now();
  bool woke_cancelled = false;
  std::thread waiter(
      [&] { woke_cancelled = entry.wakeup->wait_for(std::chrono::seconds(30), *entry.cancelled); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cancel_transfers(*registry, std::string("t")), 1u);
  waiter.join();
  EXPECT_TRUE(woke_cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  // Without a cancellation the wait ends by its timeout, not cancelled.
  TransferEntry idle;
  EXPECT_FALSE(idle.wakeup->wait_for(std::chrono::milliseconds(5), *idle.cancelled));
}

TEST(ClientTransferRegistry, FirstAcceptedJobTellsWhetherItWasJoined) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> joined;
    std::optional<std::string> job;
    bool was_joined;
  };
  const Case cases[] = {
      {"first joined", {"j1", "j2"}, {"j1"}, "j1", true},
      {"only second joined", {"j1", "j2"}, {"j2"}, "j1", false},
      {"joined compared exactly", {"j1"}, {"J1", "j1 "}, "j1", false},
      {"none accepted", {}, {"j1"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = first_accepted_job(jobs::JobsAccepted{c.ids, c.joined});
    ASSERT_EQ(first.has_value(), c.job.has_value());
    if (!first) continue;
    EXPECT_EQ(first->job_id, *c.job);
    EXPECT_EQ(first->joined, c.was_joined);
  }
}

TEST(ClientTransferRegistry, HostClientHoldsTheAttachedRegistryAndReplacesIt) {
  auto client = build_host_client("https://h:7421", "", std::nullopt);
  EXPECT_EQ(client->transfer_registry(), nullptr);
  auto first = new_transfer_registry(nullptr);
  auto second = new_transfer_registry(nullptr);
  EXPECT_EQ(client->with_transfer_registry(first).transfer_registry(), first);
  client->with_transfer_registry(second);
  EXPECT_EQ(client->transfer_registry(), second);
  EXPECT_EQ(first.use_count(), 1);
}

}  // namespace
}  // namespace keldrin::client
