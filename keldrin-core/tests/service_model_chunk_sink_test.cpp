#include "keldrin/core/service/model_chunk_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/util/random.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;

TEST(ModelChunkSink, StoredModelStreamsInChunksAndStopsOnItsLimits) {
  testing::TempDir dir;
  const fs::path model = dir / "patients" / "p-1" / "originals" / "jaw.stl";
  fs::create_directories(model.parent_path());
  storage::FileKeySet keys;
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  keys.current = db::Key32(raw);
  const std::vector<std::uint8_t> plain = util::random_bytes(9 * 1024 * 1024 + 5);
  std::size_t position = 0;
  storage::encrypt_and_commit_bytes(model, plain, position, keys, 1'048'576);

  struct Case {
    std::string what;
    std::uint64_t declared;
    bool cancel;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"exact size", plain.size(), false, "ok"},
      {"larger than declared", plain.size() - 1, false,
       "IoError: write decrypted stream: model size changed"},
      {"cancelled", plain.size(), true, "IoError: write decrypted stream: model read cancelled"},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = make_model_chunk_channel();
    auto cancelled = std::make_shared<std::atomic<bool>>(c.cancel);
    ModelChunkWriter writer(std::move(sender), c.declared, cancelled);
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> received;
    std::thread reader([&, r = std::move(receiver)]() mutable {
      while (auto item = r.receive()) {
        if (auto* chunk = std::get_if<std::vector<std::uint8_t>>(&*item)) {
          sizes.push_back(chunk->size());
          received.insert(received.end(), chunk->begin(), chunk->end());
        }
      }
    });
    const std::string got = testing::outcome([&] { stream_stored_model(model, &keys, writer); });
    { ModelChunkWriter gone = std::move(writer); }
    reader.join();
    EXPECT_EQ(got, c.outcome) << c.what;
    if (c.outcome == "ok") {
      EXPECT_EQ(received, plain);
      EXPECT_EQ(sizes, (std::vector<std::size_t>{4'194'304, 4'194'304, 1'048'581}));
    }
  }
}

}  // namespace
}  // namespace keldrin::service
