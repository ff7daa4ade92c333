#include "keldrin/server/background_loops.hpp"

#include <spdlog/spdlog.h>

#include <future>

#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/upload_handoff.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::server {
namespace {

const std::shared_ptr<spdlog::logger>& loops_log() {
  static const auto log = util::get_logger("keldrin_server::background");
  return log;
}

// 9999-12-31T23:59:59.999Z: a clock read past it is not trusted for expiry.
constexpr std::int64_t kLastSweepMillis = 253'402'300'799'999;

void flush_logging_faults(db::Pool& pool, auth::SessionActivityBuffer& buffer) {
  try {
    auth::flush_session_activity(pool, buffer);
  } catch (const std::exception&) {
    loops_log()->error(
        "a session activity flush panicked; the writer goes on at the next flush pending={}",
        buffer.pending_count());
  }
}

}  // namespace

bool guarded_activity_flush(const std::shared_ptr<db::Pool>& pool,
                            const std::shared_ptr<auth::SessionActivityBuffer>& buffer,
                            std::optional<std::chrono::milliseconds> limit) {
  if (!limit) {
    flush_logging_faults(*pool, *buffer);
    return true;
  }
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  try {
    std::thread([pool, buffer, finished] {
      flush_logging_faults(*pool, *buffer);
      finished->set_value();
    }).detach();
  } catch (const std::system_error&) {
    loops_log()->error("a session activity flush could not be started pending={}",
                       buffer->pending_count());
    return false;
  }
  if (done.wait_for(*limit) == std::future_status::ready) return true;
  loops_log()->warn("a session activity flush did not finish in time and was abandoned pending={}",
                    buffer->pending_count());
  return false;
}

SessionActivityRecorder::SessionActivityRecorder(std::shared_ptr<db::Pool> pool,
                                                 std::chrono::milliseconds period,
                                                 std::chrono::milliseconds final_limit)
    : pool_(std::move(pool)),
      buffer_(std::make_shared<auth::SessionActivityBuffer>()),
      period_(period),
      final_limit_(final_limit) {}

SessionActivityRecorder::~SessionActivityRecorder() { stop(); }

void SessionActivityRecorder::start_activity_writer() {
  std::lock_guard lock(mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  writer_ = std::thread([this] { run(); });
}

bool SessionActivityRecorder::writer_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SessionActivityRecorder::stop() {
  std::thread writer;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    writer = std::move(writer_);
  }
  wake_.notify_all();
  if (writer.joinable()) writer.join();
}

void SessionActivityRecorder::run() {
  std::unique_lock lock(mutex_);
  // wait_for starts afresh at each turn, so the pause counts from the end of a flush.
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    guarded_activity_flush(pool_, buffer_, std::nullopt);
    lock.lock();
  }
  lock.unlock();
  if (buffer_->pending_count() > 0 && !pool_->is_closed()) {
    guarded_activity_flush(pool_, buffer_, final_limit_);
  }
}

std::uint64_t remove_expired_upload_sessions_now(const std::filesystem::path& data_folder) {
  const std::int64_t now = util::utc_now_millis().time_since_epoch().count();
  const std::uint64_t now_ms =
      now < 0 || now > kLastSweepMillis ? 0 : static_cast<std::uint64_t>(now);
  return jobs::sweep_upload_sessions(data_folder, now_ms);
}

UploadSessionSweep::UploadSessionSweep(std::filesystem::path data_folder,
                                       std::chrono::milliseconds period)
    : data_folder_(std::move(data_folder)), period_(period) {
  std::lock_guard started(mutex_);
  sweeper_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
      lock.unlock();
      const std::uint64_t removed = remove_expired_upload_sessions_now(data_folder_);
      if (removed > 0) loops_log()->info("expired upload sessions removed removed={}", removed);
      lock.lock();
    }
  });
}

UploadSessionSweep::~UploadSessionSweep() { stop(); }

void UploadSessionSweep::stop() {
  std::thread sweeper;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    sweeper = std::move(sweeper_);
  }
  wake_.notify_all();
  if (sweeper.joinable()) sweeper.join();
}

std::unique_ptr<UploadSessionSweep> start_hourly_tasks(const std::filesystem::path& data_folder) {
  return std::make_unique<UploadSessionSweep>(data_folder);
}

}  // namespace keldrin::server
