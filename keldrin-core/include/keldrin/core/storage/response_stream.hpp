#pragma once
// Two more consumers of a stored file's plaintext: its SHA-256 (to compare a document already
// in the vault with an incoming one), and the pieces of an HTTP response body. The response
// sink hands pieces of at least 4 MiB to a bounded channel and blocks its (worker) thread
// while the channel is full, so a slow client slows the copy instead of filling memory.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

// Feeds the plaintext into `counter` and answers the count. Without keys the raw bytes are
// digested (the transfer import compares what is on disk).
std::uint64_t digest_stored_plaintext(const std::filesystem::path& path, const FileKeySet* keys,
                                      Sha256Sink& counter);

// A bounded queue of response pieces between one producing worker and one consumer. Shared by
// the two threads (the sink and the response side); internally locked.
class PieceChannel {
 public:
  explicit PieceChannel(std::size_t capacity) : capacity_(capacity) {}
  // Blocks while full. False when the receiver is gone.
  bool send(std::shared_ptr<const std::vector<std::uint8_t>> piece);
  enum class SendOutcome { sent, timed_out, receiver_gone };
  // As send, waiting at most `wait` for room (milliseconds::max() waits without limit).
  SendOutcome send_within(std::shared_ptr<const std::vector<std::uint8_t>> piece,
                          std::chrono::milliseconds wait);
  // Blocks until a piece arrives; nullopt once the sender closed and the queue is empty.
  std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> receive();
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const std::vector<std::uint8_t>>> queue_;
  std::size_t capacity_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

inline constexpr std::size_t kResponsePiece = 4'194'304;

class ResponseBodySink final : public ByteSink {
 public:
  explicit ResponseBodySink(std::shared_ptr<PieceChannel> channel);
  // Accepts all bytes; flushes once the buffer holds kResponsePiece or more. A gone receiver
  // fails with "the client stopped reading".
  std::size_t write(std::span<const std::uint8_t> bytes) override;
  // Sends what is buffered as one piece (nothing when empty). Call from a worker thread.
  void flush_response_piece();

 private:
  std::vector<std::uint8_t> buffer_;
  std::shared_ptr<PieceChannel> channel_;
};

}  // namespace keldrin::storage
