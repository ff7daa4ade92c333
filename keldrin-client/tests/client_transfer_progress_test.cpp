// The progress reporter of one transfer over a registry with a hand-moved clock: the order of
// its events, their spacing, how it ends, and its registry entry's life.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "keldrin/client/transfer_progress.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::client {
namespace {

using std::chrono::milliseconds;

struct Recorder {
  std::vector<TransferProgressEvent> events;
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::shared_ptr<TransferRegistry> registry =
      new_transfer_registry([this](const TransferProgressEvent& event) { events.push_back(event); },
                            [this] { return now; });

  std::vector<std::pair<std::string, std::uint64_t>> trail() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& e : events) out.emplace_back(e.status, e.done_bytes);
    return out;
  }
};

using Trail = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(ClientTransferProgress, AZeroByteTransferStartsActiveAndEndsOnceAndLeavesTheRegistry) {
  Recorder rec;
  {
    auto progress = emit_transfer_progress(rec.registry, "download", "scan.pdf", 0);
    EXPECT_TRUE(util::is_canonical_uuid(progress.transfer_id()));
    EXPECT_EQ(rec.registry->size(), 1u);
    ASSERT_EQ(rec.events.size(), 1u);
    const auto& first = rec.events[0];
    EXPECT_EQ(first.transfer_id, progress.transfer_id());
    EXPECT_EQ(first.kind, "download");
    EXPECT_EQ(first.file_name, "scan.pdf");
    EXPECT_EQ(first.total_bytes, std::optional<std::uint64_t>(0));
    EXPECT_EQ(first.phase, std::optional<std::string>("transfer"));
    EXPECT_EQ(first.processed, std::nullopt);
    EXPECT_EQ(first.processing_total, std::nullopt);

    finish_progress(progress, "done");
    finish_progress(progress, "failed");
    EXPECT_EQ(rec.registry->size(), 0u);
    EXPECT_EQ(cancel_transfers(*rec.registry, progress.transfer_id()), 0u);
  }
  // The release after a finish sends nothing more.
  EXPECT_EQ(rec.trail(), (Trail{{"active", 0}, {"done", 0}}));
  EXPECT_EQ(rec.events[1].transfer_id, rec.events[0].transfer_id);
}

TEST(ClientTransferProgress, ActiveEventsAreAtLeastAnIntervalApartAndCarryTheCountsBetween) {
  Recorder rec;
  auto progress = emit_transfer_progress(rec.registry, "upload", "a.jpg", std::nullopt);
  // The first count is shown at once, though no time has passed since the start event.
  advance_progress(progress, 10);
  rec.now += milliseconds(100);
  advance_progress(progress, 5);
  rec.now += milliseconds(149);
  advance_progress(progress, 1);
  rec.now += milliseconds(1);
  advance_progress(progress, 7);
  rec.now += milliseconds(249);
  advance_progress(progress, 2);
  rec.now += milliseconds(1);
  advance_progress(progress, 0);
  finish_progress(progress, "done");
  EXPECT_EQ(rec.trail(),
            (Trail{{"active", 0}, {"active", 10}, {"active", 23}, {"active", 25}, {"done", 25}}));
}

TEST(ClientTransferProgress, AReporterReleasedUnfinishedEndsCancelledOrFailed) {
  struct Case {
    const char* name;
    bool cancel;
    const char* final_status;
  };
  const Case cases[] = {{"cancel flag set", true, "cancelled"}, {"no cancel", false, "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    {
      auto progress = emit_transfer_progress(rec.registry, "download", "x", 100);
      advance_progress(progress, 40);
      if (c.cancel) {
        EXPECT_EQ(cancel_transfers(*rec.registry, progress.transfer_id()), 1u);
        EXPECT_TRUE(progress.is_cancelled());
      }
      EXPECT_EQ(rec.registry->size(), 1u);
    }
    EXPECT_EQ(rec.trail(), (Trail{{"active", 0}, {"active", 40}, {c.final_status, 40}}));
    EXPECT_EQ(rec.registry->size(), 0u);
  }
}

TEST(ClientTransferProgress, AMovedReporterEndsOnceFromItsNewOwner) {
  Recorder rec;
  {
    auto progress = emit_transfer_progress(rec.registry, "download", "x", std::nullopt);
    TransferProgress taken(std::move(progress));
    advance_progress(taken, 3);
  }
  EXPECT_EQ(rec.trail(), (Trail{{"active", 0}, {"active", 3}, {"failed", 3}}));
}

TEST(ClientTransferProgress, WithoutARegistryNothingIsSentOrRegistered) {
  Recorder rec;
  {
    auto progress = emit_transfer_progress(nullptr, "download", "x", 5);
    advance_progress(progress, 5);
    EXPECT_EQ(progress.done_bytes(), 5u);
    EXPECT_EQ(cancel_transfers(*rec.registry, std::nullopt), 0u);
  }
  EXPECT_TRUE(rec.events.empty());
}

TEST(ClientTransferProgress, DoneBytesSaturateInsteadOfWrapping) {
  Recorder rec;
  auto progress = emit_transfer_progress(rec.registry, "download", "x", std::nullopt);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  advance_progress(progress, max - 1);
  advance_progress(progress, 5);
  EXPECT_EQ(progress.done_bytes(), max);
  finish_progress(progress, "done");
  EXPECT_EQ(rec.events.back().done_bytes, max);
}

TEST(ClientTransferProgress, ASinkThatThrowsDoesNotStopTheTransfer) {
  int calls = 0;
  auto registry = new_transfer_registry([&calls](const TransferProgressEvent&) {
    ++calls;
    throw std::runtime_error("window closed");
  });
  auto progress = emit_transfer_progress(registry, "download", "x", 1);
  EXPECT_NO_THROW(advance_progress(progress, 1));
  EXPECT_NO_THROW(finish_progress(progress, "done"));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(registry->size(), 0u);
}

TEST(ClientTransferProgress, TheEventIsWrittenWithAllKeysInOrderAndAbsentOnesAsNull) {
  TransferProgressEvent event{
      "id",         "download",  7, std::nullopt, "a\"b", "active", std::string("transfer"),
      std::nullopt, std::nullopt};
  EXPECT_EQ(transfer_progress_event_to_json(event),
            R"({"transferId":"id","kind":"download","doneBytes":7,"totalBytes":null,)"
            R"("fileName":"a\"b","status":"active","phase":"transfer","processed":null,)"
            R"("processingTotal":null})");
  event.total_bytes = 9;
  event.processed = 1;
  event.processing_total = 2;
  event.phase = std::nullopt;
  EXPECT_EQ(transfer_progress_event_to_json(event),
            R"({"transferId":"id","kind":"download","doneBytes":7,"totalBytes":9,)"
            R"("fileName":"a\"b","status":"active","phase":null,"processed":1,)"
            R"("processingTotal":2})");
}

}  // namespace
}  // namespace keldrin::client
