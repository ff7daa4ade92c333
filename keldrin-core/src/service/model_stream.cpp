#include "keldrin/core/service/model_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace keldrin::service {

class ModelChunkChannel {
 public:
  explicit ModelChunkChannel(std::size_t capacity)
      : capacity_(std::max<std::size_t>(capacity, 1)) {}

  bool send(ModelChunk chunk) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return receiver_gone_ || queue_.size() < capacity_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(chunk));
    not_empty_.notify_one();
    return true;
  }

  std::optional<ModelChunk> receive() {
    std::unique_lock lock(mutex_);
    // A closed receiver reads nothing more (its queue was dropped).
    not_empty_.wait(lock, [&] { return sender_gone_ || receiver_gone_ || !queue_.empty(); });
    if (receiver_gone_ || queue_.empty()) return std::nullopt;
    ModelChunk chunk = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return chunk;
  }

  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    not_empty_.notify_all();
  }

  void close_receiver() {
    std::deque<ModelChunk> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(queue_);
      not_full_.notify_all();
    }
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<ModelChunk> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

ModelStreamError::ModelStreamError(Reason reason)
    : AppError(ErrorKind::IoError,
               reason == Reason::Cancelled ? kModelReadCancelled : kModelSizeChanged),
      reason_(reason) {}

ModelChunkSender& ModelChunkSender::operator=(ModelChunkSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close_sender();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ModelChunkSender::~ModelChunkSender() {
  if (channel_) channel_->close_sender();
}

bool ModelChunkSender::send(ModelChunk chunk) {
  return channel_ && channel_->send(std::move(chunk));
}

ModelChunkReceiver& ModelChunkReceiver::operator=(ModelChunkReceiver&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close_receiver();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

ModelChunkReceiver::~ModelChunkReceiver() {
  if (channel_) channel_->close_receiver();
}

std::optional<ModelChunk> ModelChunkReceiver::receive() {
  if (!channel_) return std::nullopt;
  return channel_->receive();
}

void ModelChunkReceiver::close() {
  if (channel_) channel_->close_receiver();
}

std::pair<ModelChunkSender, ModelChunkReceiver> make_model_chunk_channel(std::size_t capacity) {
  auto channel = std::make_shared<ModelChunkChannel>(capacity);
  return {ModelChunkSender(channel), ModelChunkReceiver(channel)};
}

ModelChunkWriter::ModelChunkWriter(ModelChunkSender sender, std::uint64_t expected_length,
                                   std::shared_ptr<const std::atomic<bool>> cancelled)
    : sender_(std::move(sender)),
      expected_length_(expected_length),
      cancelled_(std::move(cancelled)) {
  buffer_.reserve(kModelChunkSize);
}

void ModelChunkWriter::write(std::span<const std::uint8_t> bytes) {
  if (cancelled_ && cancelled_->load(std::memory_order_acquire)) {
    throw ModelStreamError(ModelStreamError::Reason::Cancelled);
  }
  if (bytes.size() > expected_length_ - written_)
    throw ModelStreamError(ModelStreamError::Reason::SizeChanged);
  while (!bytes.empty()) {
    const std::size_t room = kModelChunkSize - buffer_.size();
    const std::size_t n = std::min(room, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    written_ += n;
    bytes = bytes.subspan(n);
    if (buffer_.size() == kModelChunkSize) flush_model_chunk(*this);
  }
}

void ModelChunkWriter::finish() { flush_model_chunk(*this); }

bool ModelChunkWriter::fail(const AppError& error) {
  return sender_.send(ModelChunk{std::in_place_type<AppError>, error});
}

void flush_model_chunk(ModelChunkWriter& writer) {
  if (writer.buffer_.empty()) return;
  std::vector<std::uint8_t> chunk = std::move(writer.buffer_);
  writer.buffer_ = std::vector<std::uint8_t>();
  writer.buffer_.reserve(kModelChunkSize);
  if (!writer.sender_.send(
          ModelChunk{std::in_place_type<std::vector<std::uint8_t>>, std::move(chunk)})) {
    throw ModelStreamError(ModelStreamError::Reason::Cancelled);
  }
}

}  // namespace keldrin::service
