#include "keldrin/core/storage/response_stream.hpp"

#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/streaming.hpp"

namespace keldrin::storage {

std::uint64_t digest_stored_plaintext(const std::filesystem::path& path, const FileKeySet* keys,
                                      Sha256Sink& counter) {
  if (keys != nullptr) return copy_stored_plaintext(path, keys, counter);
  std::unique_ptr<FileSource> source;
  try {
    source = std::make_unique<FileSource>(path);
  } catch (const AppError& error) {
    throw AppError::io("read file: " + error.message());
  }
  std::uint64_t length = 0;
  try {
    length = source->length();
  } catch (const AppError& error) {
    throw AppError::io("inspect file: " + error.message());
  }
  hash_exact_payload(*source, counter, length);
  return length;
}

bool PieceChannel::send(std::shared_ptr<const std::vector<std::uint8_t>> piece) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
  if (receiver_closed_) return false;
  queue_.push_back(std::move(piece));
  changed_.notify_all();
  return true;
}

PieceChannel::SendOutcome PieceChannel::send_within(
    std::shared_ptr<const std::vector<std::uint8_t>> piece, std::chrono::milliseconds wait) {
  if (wait == std::chrono::milliseconds::max()) {
    return send(std::move(piece)) ? SendOutcome::sent : SendOutcome::receiver_gone;
  }
  std::unique_lock lock(mutex_);
  const bool room =
      changed_.wait_for(lock, wait, [&] { return receiver_closed_ || queue_.size() < capacity_; });
  if (receiver_closed_) return SendOutcome::receiver_gone;
  if (!room) return SendOutcome::timed_out;
  queue_.push_back(std::move(piece));
  changed_.notify_all();
  return SendOutcome::sent;
}

std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> PieceChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sender_closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  auto piece = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return piece;
}

void PieceChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  changed_.notify_all();
}

void PieceChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
  changed_.notify_all();
}

ResponseBodySink::ResponseBodySink(std::shared_ptr<PieceChannel> channel)
    : channel_(std::move(channel)) {
  buffer_.reserve(kResponsePiece);
}

std::size_t ResponseBodySink::write(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() >= kResponsePiece) flush_response_piece();
  return bytes.size();
}

void ResponseBodySink::flush_response_piece() {
  if (buffer_.empty()) return;
  auto piece = std::make_shared<const std::vector<std::uint8_t>>(std::move(buffer_));
  buffer_ = {};
  buffer_.reserve(kResponsePiece);
  if (!channel_->send(std::move(piece))) throw AppError::io("the client stopped reading");
}

}  // namespace keldrin::storage
