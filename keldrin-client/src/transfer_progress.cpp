#include "keldrin/client/transfer_progress.hpp"

#include <limits>
#include <utility>

#include "keldrin/core/util/uuid.hpp"

namespace keldrin::client {

TransferProgress::TransferProgress(std::shared_ptr<TransferRegistry> registry, std::string kind,
                                   std::string file_name, std::optional<std::uint64_t> total_bytes)
    : registry_(std::move(registry)),
      transfer_id_(util::new_uuid_v4()),
      kind_(std::move(kind)),
      file_name_(std::move(file_name)),
      total_bytes_(total_bytes) {
  if (!registry_) return;
  registry_->add(transfer_id_, entry_);
  // In the past by one interval, so the first count after the start is shown at once.
  last_event_ = registry_->now() - kProgressEventInterval;
  publish("active");
}

TransferProgress::TransferProgress(TransferProgress&& other) noexcept
    : registry_(std::move(other.registry_)),
      entry_(other.entry_),
      transfer_id_(std::move(other.transfer_id_)),
      kind_(std::move(other.kind_)),
      file_name_(std::move(other.file_name_)),
      total_bytes_(other.total_bytes_),
      done_bytes_(other.done_bytes_),
      last_event_(other.last_event_),
      finished_(other.finished_) {
  // The moved-from shell reports nothing when it goes.
  other.finished_ = true;
}

TransferProgress::~TransferProgress() { finish_unsuccessful(); }

void TransferProgress::advance(std::uint64_t bytes) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - done_bytes_;
  done_bytes_ += bytes < room ? bytes : room;
  if (!registry_ || finished_) return;
  const auto now = registry_->now();
  if (now - last_event_ < kProgressEventInterval) return;
  last_event_ = now;
  publish("active");
}

void TransferProgress::finish(const char* status) noexcept {
  if (finished_) return;
  finished_ = true;
  if (!registry_) return;
  registry_->remove(transfer_id_);
  publish(status);
}

void TransferProgress::finish_unsuccessful() noexcept {
  finish(entry_.is_cancelled() ? "cancelled" : "failed");
}

void TransferProgress::publish(const char* status) const noexcept {
  try {
    registry_->publish(TransferProgressEvent{transfer_id_, kind_, done_bytes_, total_bytes_,
                                             file_name_, status, std::string("transfer"),
                                             std::nullopt, std::nullopt});
  } catch (...) {
    // Building the event can only fail for lack of memory; progress is not worth a crash.
  }
}

TransferProgress emit_transfer_progress(std::shared_ptr<TransferRegistry> registry,
                                        std::string kind, std::string file_name,
                                        std::optional<std::uint64_t> total_bytes) {
  return TransferProgress(std::move(registry), std::move(kind), std::move(file_name), total_bytes);
}

void advance_progress(TransferProgress& progress, std::uint64_t bytes) { progress.advance(bytes); }

void finish_progress(TransferProgress& progress, const char* status) { progress.finish(status); }

}  // namespace keldrin::client
