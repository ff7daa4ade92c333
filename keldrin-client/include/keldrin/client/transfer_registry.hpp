#pragma once
// The program's table of file transfers running through the host client: each with a cancel
// flag its loop reads between pieces and a wake-up that ends its waits at once, plus the sink
// through which the transfers' progress events reach the web interface.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace keldrin::jobs {
struct JobsAccepted;
}

namespace keldrin::client {

// One progress event of one transfer, handed by value to the registry's sink.
struct TransferProgressEvent {
  std::string transfer_id;
  std::string kind;  // "download" or "upload"
  std::uint64_t done_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::string file_name;
  std::string status;                // "active", "done", "failed" or "cancelled"
  std::optional<std::string> phase;  // "transfer" or "processing"
  std::optional<std::uint64_t> processed;
  std::optional<std::uint64_t> processing_total;
};

// The JSON form the web interface receives: all nine keys, absent values as null.
std::string transfer_progress_event_to_json(const TransferProgressEvent& event);

// May be called from several transfers' threads at once, never under the registry's lock.
using TransferEventSink = std::function<void(const TransferProgressEvent&)>;
// The monotonic time that spaces "active" events; tests pass one they move by hand.
using TransferClock = std::function<std::chrono::steady_clock::time_point()>;

// Wakes whoever waits for the transfer's cancellation.
class TransferWakeup {
 public:
  // Wakes every current waiter; a waiter that checks `flag` after this sees it.
  void notify_all();
  // Waits up to `timeout` or until `flag` is set; gives the flag.
  bool wait_for(std::chrono::milliseconds timeout, const std::atomic<bool>& flag);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// A transfer's cancel flag (only ever set) and wake-up, shared between the registry and the
// transfer's progress reporter.
struct TransferEntry {
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TransferWakeup> wakeup = std::make_shared<TransferWakeup>();

  bool is_cancelled() const { return cancelled->load(); }
  // Sets the flag, then wakes the waiters.
  void cancel() const;
};

class TransferRegistry {
 public:
  TransferRegistry(TransferEventSink sink, TransferClock clock);

  void add(const std::string& transfer_id, TransferEntry entry);
  void remove(const std::string& transfer_id);
  // Signals the transfer with exactly this id, or every transfer; gives how many. Entries stay
  // until their reporters finish.
  std::size_t cancel(const std::optional<std::string>& transfer_id);
  std::size_t size() const;

  // Hands the event to the sink; a sink that throws loses that event only.
  void publish(const TransferProgressEvent& event) const;
  std::chrono::steady_clock::time_point now() const;

 private:
  TransferEventSink sink_;
  TransferClock clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, TransferEntry> transfers_;
};

// A registry with no transfers. Without a clock the steady clock spaces the events.
std::shared_ptr<TransferRegistry> new_transfer_registry(TransferEventSink sink,
                                                        TransferClock clock = {});

// The transfer cancel command's operation: see TransferRegistry::cancel.
std::size_t cancel_transfers(TransferRegistry& registry,
                             const std::optional<std::string>& transfer_id);

// The job that took an upload: the first accepted id, and whether the caller joined it instead
// of starting it. None when the host accepted no job.
struct AcceptedJob {
  std::string job_id;
  bool joined = false;
};
std::optional<AcceptedJob> first_accepted_job(jobs::JobsAccepted accepted);

}  // namespace keldrin::client
