#include "keldrin/client/transfer_registry.hpp"

#include <spdlog/spdlog.h>

#include <exception>

#include "keldrin/core/jobs/jobs_accepted.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::client {

KELDRIN_JSON_DECLARE(TransferProgressEvent)

// The web interface draws a line from any event alone, so every key is always written.
KELDRIN_JSON_RECORD(TransferProgressEvent, "TransferProgress",
                    req("transferId", &TransferProgressEvent::transfer_id),
                    req("kind", &TransferProgressEvent::kind),
                    req("doneBytes", &TransferProgressEvent::done_bytes),
                    opt("totalBytes", &TransferProgressEvent::total_bytes),
                    req("fileName", &TransferProgressEvent::file_name),
                    req("status", &TransferProgressEvent::status),
                    opt("phase", &TransferProgressEvent::phase),
                    opt("processed", &TransferProgressEvent::processed),
                    opt("processingTotal", &TransferProgressEvent::processing_total))

std::string transfer_progress_event_to_json(const TransferProgressEvent& event) {
  return json::to_json_text(event);
}

void TransferWakeup::notify_all() {
  // Taking the lock orders this after a waiter's check of the flag, so no wake-up is lost.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

bool TransferWakeup::wait_for(std::chrono::milliseconds timeout, const std::atomic<bool>& flag) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&flag] { return flag.load(); });
}

void TransferEntry::cancel() const {
  cancelled->store(true);
  wakeup->notify_all();
}

TransferRegistry::TransferRegistry(TransferEventSink sink, TransferClock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

void TransferRegistry::add(const std::string& transfer_id, TransferEntry entry) {
  std::lock_guard lock(lock_);
  transfers_.insert_or_assign(transfer_id, std::move(entry));
}

void TransferRegistry::remove(const std::string& transfer_id) {
  std::lock_guard lock(lock_);
  transfers_.erase(transfer_id);
}

std::size_t TransferRegistry::cancel(const std::optional<std::string>& transfer_id) {
  std::lock_guard lock(lock_);
  if (transfer_id) {
    const auto found = transfers_.find(*transfer_id);
    if (found == transfers_.end()) return 0;
    found->second.cancel();
    return 1;
  }
  for (const auto& [id, entry] : transfers_) entry.cancel();
  return transfers_.size();
}

std::size_t TransferRegistry::size() const {
  std::lock_guard lock(lock_);
  return transfers_.size();
}

void TransferRegistry::publish(const TransferProgressEvent& event) const {
  if (!sink_) return;
  try {
    sink_(event);
  } catch (const std::exception& error) {
    // Progress is advisory: a display that cannot take it must not end the transfer.
    spdlog::warn("transfer progress event dropped status={} error={}", event.status, error.what());
  } catch (...) {
    spdlog::warn("transfer progress event dropped status={}", event.status);
  }
}

std::chrono::steady_clock::time_point TransferRegistry::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::shared_ptr<TransferRegistry> new_transfer_registry(TransferEventSink sink,
                                                        TransferClock clock) {
  return std::make_shared<TransferRegistry>(std::move(sink), std::move(clock));
}

std::size_t cancel_transfers(TransferRegistry& registry,
                             const std::optional<std::string>& transfer_id) {
  return registry.cancel(transfer_id);
}

std::optional<AcceptedJob> first_accepted_job(jobs::JobsAccepted accepted) {
  if (accepted.job_ids.empty()) return std::nullopt;
  AcceptedJob first{std::move(accepted.job_ids.front()), false};
  for (const auto& joined : accepted.joined_job_ids) {
    if (joined == first.job_id) first.joined = true;
  }
  return first;
}

}  // namespace keldrin::client
