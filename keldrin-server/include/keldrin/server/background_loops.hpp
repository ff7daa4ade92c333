#pragma once
// The two loops a serving host runs beside its handlers: the session-activity writer, which
// carries the last-activity times that request authentication buffers into the `sessions`
// table in batches (one statement per 400 sessions every 30 s instead of a write per
// request), and the hourly sweep of expired resumable upload sessions.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace keldrin::db {
class Pool;
}
namespace keldrin::auth {
class SessionActivityBuffer;
}

namespace keldrin::server {

// The pause between two flushes, counted from the end of the previous one.
inline constexpr std::chrono::milliseconds kActivityFlushPeriod{30'000};
// The most a stopping host waits for its last flush; what is still buffered then is lost,
// which costs a session at most the activity of its last half minute.
inline constexpr std::chrono::milliseconds kFinalActivityFlushLimit{5'000};
// The pause between two sweeps of expired upload sessions.
inline constexpr std::chrono::milliseconds kUploadSweepPeriod{3'600'000};

// One flush of the buffer into the pool. A statement that fails is logged by the flush and
// its entries wait for the next one; anything else that goes wrong is logged here, so the
// writer always carries on. With a limit the flush runs on a thread of its own and is
// abandoned (left to end by itself, owning what it uses) when the limit passes. Answers
// false when it was abandoned.
bool guarded_activity_flush(const std::shared_ptr<db::Pool>& pool,
                            const std::shared_ptr<auth::SessionActivityBuffer>& buffer,
                            std::optional<std::chrono::milliseconds> limit);

// The activity buffer of one serving period and its writer. Request authentication records
// into buffer() and calls start_activity_writer for every authenticated request; the first
// call starts the writer, so a host nobody signs in to never runs one. Thread-safe.
class SessionActivityRecorder {
 public:
  explicit SessionActivityRecorder(
      std::shared_ptr<db::Pool> pool, std::chrono::milliseconds period = kActivityFlushPeriod,
      std::chrono::milliseconds final_limit = kFinalActivityFlushLimit);
  // stop().
  ~SessionActivityRecorder();
  SessionActivityRecorder(const SessionActivityRecorder&) = delete;
  SessionActivityRecorder& operator=(const SessionActivityRecorder&) = delete;

  const std::shared_ptr<auth::SessionActivityBuffer>& buffer() const noexcept { return buffer_; }
  void start_activity_writer();
  bool writer_started() const;
  // Ends the writer: with entries buffered and the pool still open, one last flush of at most
  // the final limit; with an empty buffer or a closed pool at once. Returns when the writer
  // has ended. Later calls, and a start after a stop, do nothing.
  void stop();

 private:
  void run();

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<auth::SessionActivityBuffer> buffer_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds final_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// Removes the upload sessions under the data folder's ".upload-tmp/sessions" whose time has
// run out at the current wall-clock time (0 for a clock before 1970 or after 9999), with
// their staged data; answers how many. Never fails.
std::uint64_t remove_expired_upload_sessions_now(const std::filesystem::path& data_folder);

// The hourly sweep of a serving host: after each pause it removes the expired upload sessions
// and logs "expired upload sessions removed" with the count when there were any. The host
// start owns it and stops it before stopping the server; a sweep in progress is finished
// first. Thread-safe.
class UploadSessionSweep {
 public:
  explicit UploadSessionSweep(std::filesystem::path data_folder,
                              std::chrono::milliseconds period = kUploadSweepPeriod);
  // stop().
  ~UploadSessionSweep();
  UploadSessionSweep(const UploadSessionSweep&) = delete;
  UploadSessionSweep& operator=(const UploadSessionSweep&) = delete;
  void stop();

 private:
  std::filesystem::path data_folder_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The host's hourly tasks, started when it starts serving.
std::unique_ptr<UploadSessionSweep> start_hourly_tasks(const std::filesystem::path& data_folder);

}  // namespace keldrin::server
