#include "keldrin/core/service/model_source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/random.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = 1'048'576;

storage::FileKeySet random_keys() {
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  return storage::FileKeySet{db::Key32(raw), std::nullopt, false};
}

// A file of `length` bytes that starts with an envelope prefix and is sparse after it: the
// size check reads only the header and the length, so a 300 MiB model costs nothing.
void sparse_envelope(const fs::path& path, std::uint16_t version, std::uint64_t length) {
  {
    std::ofstream out(path, std::ios::binary);
    const char prefix[] = {'K', 'D', 'E', 'F', static_cast<char>(version), 0};
    out.write(prefix, sizeof prefix);
    if (version == 3) {
      const std::uint32_t chunk = 16 * kMiB;
      const char size[] = {static_cast<char>(chunk & 0xff), static_cast<char>((chunk >> 8) & 0xff),
                           static_cast<char>((chunk >> 16) & 0xff), static_cast<char>(chunk >> 24)};
      out.write(size, 4);
      out.write("nonce7!", 7);
    }
  }
  fs::resize_file(path, length);
}

struct Received {
  std::vector<std::size_t> sizes;
  Bytes bytes;
  std::optional<std::string> error;
  bool ended = false;
};

Received pump_and_read(const fs::path& path, const storage::FileKeySet* keys,
                       std::uint64_t expected, std::size_t stop_after_chunks = SIZE_MAX) {
  auto [sender, receiver] = make_model_chunk_channel();
  std::thread pump([&, s = std::move(sender)]() mutable {
    pump_model_chunks(path, keys, expected, std::move(s));
  });
  Received got;
  while (true) {
    if (got.sizes.size() == stop_after_chunks) {
      receiver.close();
      break;
    }
    auto item = receiver.receive();
    if (!item) {
      got.ended = true;
      break;
    }
    if (auto* chunk = std::get_if<Bytes>(&*item)) {
      got.sizes.push_back(chunk->size());
      got.bytes.insert(got.bytes.end(), chunk->begin(), chunk->end());
    } else {
      got.error = std::string(error_kind_identifier(std::get<AppError>(*item).kind())) + ": " +
                  std::get<AppError>(*item).message();
    }
  }
  pump.join();
  return got;
}

class ModelSource : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path originals_ = dir_.path() / "patients" / "p-1" / "originals";
  storage::FileKeySet keys_ = random_keys();
  void SetUp() override { fs::create_directories(originals_); }
};

TEST_F(ModelSource, PumpSendsFourMebibyteChunksThenEnds) {
  struct Case {
    std::string what;
    std::uint64_t size;
    bool keyed;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"ten mebibytes, streaming envelope", 10 * kMiB, true, {4 * kMiB, 4 * kMiB, 2 * kMiB}},
      {"exactly one chunk, plaintext", 4 * kMiB, false, {4 * kMiB}},
  };
  for (const Case& c : cases) {
    const fs::path model = originals_ / "jaw.stl";
    const Bytes plain = util::random_bytes(c.size);
    if (c.keyed) {
      std::size_t position = 0;
      storage::encrypt_and_commit_bytes(model, plain, position, keys_, storage::kImportChunkSize);
    } else {
      storage::write_stored_file_bytes(model, plain, nullptr);
    }
    const storage::FileKeySet* keys = c.keyed ? &keys_ : nullptr;
    ASSERT_EQ(check_model_source({model, keys, c.size, c.size}), c.size) << c.what;
    const Received got = pump_and_read(model, keys, c.size);
    EXPECT_EQ(got.sizes, c.sizes) << c.what;
    EXPECT_TRUE(got.bytes == plain) << c.what;
    EXPECT_FALSE(got.error.has_value()) << *got.error;
    EXPECT_TRUE(got.ended) << c.what;
  }
}

TEST_F(ModelSource, PumpReportsASourceThatEndsShortOrRunsLong) {
  const fs::path model = originals_ / "jaw.ply";
  const Bytes plain = util::random_bytes(5 * kMiB + 3);
  std::size_t position = 0;
  storage::encrypt_and_commit_bytes(model, plain, position, keys_, storage::kImportChunkSize);

  const Received short_read = pump_and_read(model, &keys_, plain.size() + 1);
  EXPECT_EQ(short_read.error, "IoError: the model source ended at an unexpected size");
  const Received long_read = pump_and_read(model, &keys_, plain.size() - 1);
  EXPECT_EQ(long_read.error, "IoError: write decrypted stream: model size changed");
  EXPECT_LE(long_read.bytes.size(), plain.size() - 1);
}

TEST_F(ModelSource, ReceiverLeavingStopsThePumpQuietly) {
  const fs::path model = originals_ / "big.stl";
  const Bytes plain = util::random_bytes(20 * kMiB);
  std::size_t position = 0;
  storage::encrypt_and_commit_bytes(model, plain, position, keys_, storage::kImportChunkSize);
  const Received got = pump_and_read(model, &keys_, plain.size(), 1);  // joins: the pump stopped
  EXPECT_EQ(got.sizes, std::vector<std::size_t>{4 * kMiB});
  EXPECT_FALSE(got.error.has_value());
}

TEST_F(ModelSource, CheckRefusesBeforeReading) {
  const fs::path small = originals_ / "small.stl";
  storage::write_stored_file_bytes(small, Bytes(1000, 7), &keys_);
  const fs::path one_piece = originals_ / "one-piece.stl";
  sparse_envelope(one_piece, 2, 300 * kMiB + storage::kOneShotEnvelopeOverhead);
  const fs::path chunked = originals_ / "chunked.stl";
  sparse_envelope(chunked, 3,
                  storage::kChunkedHeaderSize + 18 * (16 * kMiB + 16) + (12 * kMiB + 16));

  struct Case {
    std::string what;
    fs::path path;
    bool keyed;
    std::uint64_t limit;
    std::uint64_t expected;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"size equal to the limit", small, true, 1000, 1000, "ok"},
      {"one byte over the limit", small, true, 999, 1000,
       "ValidationError: model_viewer_input_too_large"},
      {"row size differs", small, true, 1000, 1001,
       "Conflict: the model source size changed; reload the document"},
      {"300 MiB in a one-piece envelope", one_piece, true, 400 * kMiB, 300 * kMiB,
       "ValidationError: the model source needs a streaming envelope; re-import its original file"},
      {"300 MiB in the streaming envelope", chunked, true, 400 * kMiB, 300 * kMiB, "ok"},
      {"missing file", originals_ / "gone.stl", true, 400 * kMiB, 1, "IoError"},
  };
  for (const Case& c : cases) {
    std::string got = testing::outcome([&] {
      check_model_source({c.path, c.keyed ? &keys_ : nullptr, c.limit, c.expected});
    });
    if (c.outcome == "IoError") got = got.substr(0, 7);
    EXPECT_EQ(got, c.outcome) << c.what;
  }
}

TEST(ModelViewerLimit, SettingInMebibytesWithinItsRangeElseTheDefault) {
  const std::vector<std::pair<std::optional<std::int64_t>, std::uint64_t>> cases = {
      {std::nullopt, 268'435'456}, {0, 268'435'456},    {1, kMiB},
      {2048, 2048 * kMiB},         {2049, 268'435'456}, {-5, 268'435'456},
  };
  for (const auto& [mib, limit] : cases) EXPECT_EQ(model_viewer_size_limit(mib), limit);
}

}  // namespace
}  // namespace keldrin::service
