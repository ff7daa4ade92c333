#include "keldrin/core/jobs/signals.hpp"

namespace keldrin::jobs {

void StopSignal::set() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    listeners.swap(listeners_);
  }
  changed_.notify_all();
  for (auto& listener : listeners) listener();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return set_; });
}

void StopSignal::add_listener(std::function<void()> listener) {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      listeners_.push_back(std::move(listener));
      return;
    }
  }
  listener();
}

std::uint64_t WakeSignal::ticket() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void WakeSignal::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

bool WakeSignal::wait_until(std::uint64_t ticket, std::chrono::steady_clock::time_point deadline,
                            const std::function<bool()>& stop) const {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return generation_ != ticket || (stop && stop()); });
  return generation_ != ticket;
}

ProgressChannel::Receiver ProgressChannel::subscribe(
    const std::shared_ptr<ProgressChannel>& channel) {
  std::lock_guard lock(channel->mutex_);
  return Receiver(channel, channel->first_sequence_ + channel->records_.size());
}

void ProgressChannel::send(records::Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    records_.push_back(std::move(job));
    if (records_.size() > kCapacity) {
      records_.pop_front();
      ++first_sequence_;
    }
  }
  changed_.notify_all();
}

void ProgressChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::uint64_t ProgressChannel::sent_count() const {
  std::lock_guard lock(mutex_);
  return first_sequence_ + records_.size();
}

ProgressChannel::Received ProgressChannel::Receiver::recv_until(
    std::chrono::steady_clock::time_point deadline) {
  ProgressChannel& channel = *channel_;
  std::unique_lock lock(channel.mutex_);
  const auto end = [&] { return channel.first_sequence_ + channel.records_.size(); };
  channel.changed_.wait_until(lock, deadline, [&] { return next_ < end() || channel.closed_; });
  if (next_ < channel.first_sequence_) {
    const std::uint64_t missed = channel.first_sequence_ - next_;
    next_ = channel.first_sequence_;
    return Lagged{missed};
  }
  if (next_ < end()) {
    records::Job job = channel.records_[static_cast<std::size_t>(next_ - channel.first_sequence_)];
    ++next_;
    return job;
  }
  if (channel.closed_) return Closed{};
  return TimedOut{};
}

}  // namespace keldrin::jobs
