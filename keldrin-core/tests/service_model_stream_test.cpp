#include "keldrin/core/service/model_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::service {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

// Takes every item until the stream ends.
std::vector<ModelChunk> drain(ModelChunkReceiver& receiver) {
  std::vector<ModelChunk> items;
  while (auto item = receiver.receive()) items.push_back(std::move(*item));
  return items;
}

ModelStreamError::Reason stream_error_reason(const std::function<void()>& action) {
  try {
    action();
  } catch (const ModelStreamError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_EQ(error.message(), error.reason() == ModelStreamError::Reason::Cancelled
                                   ? kModelReadCancelled
                                   : kModelSizeChanged);
    return error.reason();
  }
  ADD_FAILURE() << "expected a model stream error";
  return ModelStreamError::Reason::SizeChanged;
}

TEST(ModelStream, ChunksCarryFourMebibytesExceptTheLast) {
  constexpr std::size_t kChunk = kModelChunkSize;
  struct Case {
    std::size_t model_size;
    std::size_t write_size;  // the decryptor's piece size
    std::vector<std::size_t> chunk_sizes;
  };
  const std::vector<Case> cases = {
      {0, 1, {}},
      {1, 1, {1}},
      {kChunk, kChunk, {kChunk}},
      {kChunk, 1'000'003, {kChunk}},
      {kChunk + 1, 65'536, {kChunk, 1}},
      {kChunk + 1, kChunk + 1, {kChunk, 1}},
      {2 * kChunk, 3 * kChunk / 2, {kChunk, kChunk}},
  };
  for (const Case& c : cases) {
    auto channel = make_model_chunk_channel();
    auto& [sender, receiver] = channel;
    const Bytes model = pattern_bytes(c.model_size);
    // Captures the pair, not the binding: clang 14 cannot capture a structured binding.
    auto reader = std::async(std::launch::async, [&channel] { return drain(channel.second); });
    {
      ModelChunkWriter writer(std::move(sender), c.model_size, nullptr);
      for (std::size_t offset = 0; offset < model.size(); offset += c.write_size) {
        writer.write(
            std::span(model).subspan(offset, std::min(c.write_size, model.size() - offset)));
      }
      writer.finish();
      EXPECT_EQ(writer.bytes_written(), c.model_size);
    }  // the writer's sender goes away: the stream ends
    const std::vector<ModelChunk> items = reader.get();

    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const ModelChunk& item : items) {
      const Bytes& chunk = std::get<Bytes>(item);
      sizes.push_back(chunk.size());
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(sizes, c.chunk_sizes) << c.model_size << " in pieces of " << c.write_size;
    EXPECT_EQ(joined, model) << c.model_size;
  }
}

TEST(ModelStream, ClosedReaderFailsTheNextFlushAndNothingMoreIsSent) {
  auto [sender, receiver] = make_model_chunk_channel();
  ModelChunkWriter writer(std::move(sender), 3 * kModelChunkSize, nullptr);
  const Bytes chunk = pattern_bytes(kModelChunkSize);
  writer.write(chunk);  // one chunk sent
  ASSERT_TRUE(receiver.receive().has_value());
  receiver.close();

  writer.write(Bytes(10, 1));  // buffered only
  EXPECT_EQ(stream_error_reason([&] { flush_model_chunk(writer); }),
            ModelStreamError::Reason::Cancelled);
  EXPECT_EQ(stream_error_reason([&] { writer.write(chunk); }), ModelStreamError::Reason::Cancelled);
  EXPECT_FALSE(writer.fail(AppError::io("late")));
  EXPECT_FALSE(receiver.receive().has_value());
}

TEST(ModelStream, FlushWaitsWhileChannelIsFullAndWakesWhenReaderLeaves) {
  for (const bool reader_leaves : {false, true}) {
    auto [sender, receiver] = make_model_chunk_channel(1);
    ModelChunkWriter writer(std::move(sender), 2 * kModelChunkSize, nullptr);
    writer.write(pattern_bytes(kModelChunkSize));  // fills the channel
    writer.write(Bytes(5, 7));

    std::atomic<bool> flushed{false};
    auto flushing = std::async(std::launch::async, [&] {
      flush_model_chunk(writer);
      flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(flushed) << "a full channel must hold the writer back";

    if (reader_leaves) {
      receiver.close();
      EXPECT_EQ(stream_error_reason([&] { flushing.get(); }), ModelStreamError::Reason::Cancelled);
    } else {
      EXPECT_EQ(std::get<Bytes>(*receiver.receive()).size(), kModelChunkSize);
      flushing.get();
      EXPECT_EQ(std::get<Bytes>(*receiver.receive()), Bytes(5, 7));
    }
  }
}

TEST(ModelStream, WriteChecksCancellationAndExpectedLengthFirst) {
  auto [sender, receiver] = make_model_chunk_channel();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  ModelChunkWriter writer(std::move(sender), 10, cancelled);

  writer.write(Bytes(8, 1));
  EXPECT_EQ(stream_error_reason([&] { writer.write(Bytes(3, 2)); }),
            ModelStreamError::Reason::SizeChanged);
  EXPECT_EQ(writer.bytes_written(), 8u) << "a refused write takes nothing";
  writer.write(Bytes(2, 3));

  cancelled->store(true);
  EXPECT_EQ(stream_error_reason([&] { writer.write(Bytes{}); }),
            ModelStreamError::Reason::Cancelled);

  writer.finish();
  EXPECT_TRUE(writer.fail(AppError::crypto("Decryption failed -- wrong key or corrupted data")));
  EXPECT_EQ(std::get<Bytes>(*receiver.receive()).size(), 10u);
  EXPECT_EQ(std::get<AppError>(*receiver.receive()),
            AppError::crypto("Decryption failed -- wrong key or corrupted data"));
}

}  // namespace
}  // namespace keldrin::service
