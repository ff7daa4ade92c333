#pragma once
// Chunks of a 3D model that is being decrypted for the viewer. The decrypting side writes
// the plaintext into a ModelChunkWriter, which hands it to the reading side in chunks of
// 4 MiB (the last one shorter) over a bounded channel; a full channel blocks the writer, so
// decryption runs at the reader's pace and at most a few chunks sit in memory.
//
// The channel is shared by one writing and one reading thread and is safe for that use;
// each end is used by one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::service {

// Every chunk but the last carries exactly this many bytes. The viewer's reader sizes its
// requests on it; changing it changes nothing on disk.
inline constexpr std::size_t kModelChunkSize = 4 * 1024 * 1024;
// Chunks the channel holds before the writer waits: enough to keep the reader busy while the
// next chunk is decrypted, few enough to bound memory at a handful of chunks.
inline constexpr std::size_t kModelChannelCapacity = 2;

inline constexpr char kModelReadCancelled[] = "model read cancelled";
inline constexpr char kModelSizeChanged[] = "model size changed";

// An IoError of the model stream, with the reason callers branch on. The message is
// kModelReadCancelled or kModelSizeChanged.
class ModelStreamError : public AppError {
 public:
  enum class Reason {
    Cancelled,    // the reader went away or cancelled (a broken pipe)
    SizeChanged,  // more plaintext than the model's stored length (invalid data)
  };
  explicit ModelStreamError(Reason reason);
  Reason reason() const noexcept { return reason_; }

 private:
  Reason reason_;
};

// One item of the stream: a chunk of plaintext or the failure that ended the stream.
using ModelChunk = std::variant<std::vector<std::uint8_t>, AppError>;

class ModelChunkChannel;
class ModelChunkSender;
class ModelChunkReceiver;

// A bounded channel of model chunks between one writer and one reader.
std::pair<ModelChunkSender, ModelChunkReceiver> make_model_chunk_channel(
    std::size_t capacity = kModelChannelCapacity);

// The sending end. Going away ends the stream for the reader after the chunks already sent.
class ModelChunkSender {
 public:
  ModelChunkSender(ModelChunkSender&&) noexcept = default;
  ModelChunkSender& operator=(ModelChunkSender&&) noexcept;
  ModelChunkSender(const ModelChunkSender&) = delete;
  ModelChunkSender& operator=(const ModelChunkSender&) = delete;
  ~ModelChunkSender();

  // Waits while the channel is full. False, with `chunk` dropped, when the reader has gone.
  bool send(ModelChunk chunk);

 private:
  friend std::pair<ModelChunkSender, ModelChunkReceiver> make_model_chunk_channel(
      std::size_t capacity);
  explicit ModelChunkSender(std::shared_ptr<ModelChunkChannel> channel)
      : channel_(std::move(channel)) {}
  std::shared_ptr<ModelChunkChannel> channel_;
};

// The reading end. Going away (or close()) tells the writer that nobody reads any more.
class ModelChunkReceiver {
 public:
  ModelChunkReceiver(ModelChunkReceiver&&) noexcept = default;
  ModelChunkReceiver& operator=(ModelChunkReceiver&&) noexcept;
  ModelChunkReceiver(const ModelChunkReceiver&) = delete;
  ModelChunkReceiver& operator=(const ModelChunkReceiver&) = delete;
  ~ModelChunkReceiver();

  // The next item, waiting for one; nullopt once the sender is gone and every item taken,
  // and at once after close().
  std::optional<ModelChunk> receive();
  // Stops reading: queued chunks are dropped and a waiting or later send fails.
  void close();

 private:
  friend std::pair<ModelChunkSender, ModelChunkReceiver> make_model_chunk_channel(
      std::size_t capacity);
  explicit ModelChunkReceiver(std::shared_ptr<ModelChunkChannel> channel)
      : channel_(std::move(channel)) {}
  std::shared_ptr<ModelChunkChannel> channel_;
};

// The writer through which a model's plaintext reaches the reader. Used by the one thread
// that decrypts the model.
class ModelChunkWriter {
 public:
  // `expected_length`: the model's plaintext length; `cancelled`: set by the viewer when it
  // stops reading (may be shared with other streams' writers of the same view).
  ModelChunkWriter(ModelChunkSender sender, std::uint64_t expected_length,
                   std::shared_ptr<const std::atomic<bool>> cancelled);

  // Checks the cancellation flag (ModelStreamError Cancelled) and the expected length
  // (ModelStreamError SizeChanged, nothing of `bytes` taken), then buffers `bytes`, sending
  // each chunk as it fills up.
  void write(std::span<const std::uint8_t> bytes);
  // Sends what is buffered as the last chunk. Called once at the end of the model.
  void finish();
  // Ends the stream with `error` for the reader. False when the reader has gone.
  bool fail(const AppError& error);

  std::uint64_t bytes_written() const noexcept { return written_; }

 private:
  friend void flush_model_chunk(ModelChunkWriter& writer);

  std::vector<std::uint8_t> buffer_;
  ModelChunkSender sender_;
  std::uint64_t expected_length_;
  std::uint64_t written_ = 0;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
};

// Sends the writer's buffer as one chunk and puts a new empty 4 MiB buffer in its place;
// an empty buffer sends nothing. Waits while the channel is full. Throws ModelStreamError
// Cancelled when the reader has gone; the chunk is dropped.
void flush_model_chunk(ModelChunkWriter& writer);

}  // namespace keldrin::service
