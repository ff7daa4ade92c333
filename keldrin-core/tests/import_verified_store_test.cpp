#include "keldrin/core/import/verified_store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/random.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::outcome;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

storage::FileKeySet random_keys() {
  std::array<std::uint8_t, db::Key32::kSize> bytes{};
  util::fill_random(bytes);
  return storage::FileKeySet{db::Key32(bytes), std::nullopt, false};
}

Bytes pseudo_random(std::size_t n, std::uint8_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Stands in for the orientation reset: changes byte 3 in place, as the real reset rewrites
// one entry's value without changing the length.
OrientationReset flip_byte_three() {
  return [](std::span<const std::uint8_t> in) -> std::optional<Bytes> {
    Bytes out(in.begin(), in.end());
    out[3] ^= 0x5a;
    return out;
  };
}

// Damages the destination once it is committed (at the folder flush after its rename), so the
// read-back sees other bytes than were written.
class DamageAfterCommit {
 public:
  explicit DamageAfterCommit(fs::path destination)
      : destination_(std::move(destination)), observer_([this](platform::FsOp op) {
          if (op != platform::FsOp::FlushFolder || done_ || !fs::exists(destination_)) return;
          done_ = true;
          Bytes bytes = read_file(destination_);
          bytes[bytes.size() / 2] ^= 0xff;
          std::ofstream(destination_, std::ios::binary | std::ios::trunc)
              .write(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<std::streamsize>(bytes.size()));
        }) {}
  bool done() const { return done_; }

 private:
  fs::path destination_;
  bool done_ = false;
  platform::ScopedFsObserver observer_;
};

class VerifiedStore : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path originals_ = dir_.path() / "patients" / "p1" / "originals";
  storage::FileKeySet keys_ = random_keys();
  void SetUp() override { fs::create_directories(originals_); }
};

TEST_F(VerifiedStore, OriginalKeepsSourceDigestAndStoresWhatTheResetGave) {
  struct Case {
    std::string what;
    bool with_keys;
    bool reset_changes;
    std::string name;
    bool stream_video;
    std::uint16_t envelope_version;
  };
  const std::vector<Case> cases = {
      {"plain, unchanged", false, false, "a.jpg", false, 0},
      {"plain, orientation reset", false, true, "b.jpg", false, 0},
      {"sealed whole file", true, true, "c.jpg", false, 2},
      {"sealed video streams in chunks", true, false, "d.MP4", true, 3},
  };
  for (const Case& c : cases) {
    const Bytes source = pseudo_random(3 * 1024 * 1024 + 17, 7);
    const fs::path destination = originals_ / c.name;
    StoreOriginalRequest request{source, destination, c.with_keys ? &keys_ : nullptr,
                                 c.stream_video,
                                 c.reset_changes ? flip_byte_three() : OrientationReset{}};
    const StoredOriginal stored = store_verified_original(std::move(request));
    EXPECT_EQ(stored.source_sha256, storage::sha256_hex(source)) << c.what;
    EXPECT_EQ(stored.stored_length, source.size()) << c.what;
    EXPECT_EQ(storage::detect_envelope_version(destination), c.envelope_version) << c.what;
    Bytes expected = source;
    if (c.reset_changes) expected[3] ^= 0x5a;
    EXPECT_EQ(digest_stored_plaintext(destination, c.with_keys ? &keys_ : nullptr),
              storage::sha256_hex(expected))
        << c.what;
  }
  // A streamed video's chunks are the 1 MiB of in-memory videos: 3 MiB + 17 bytes make four.
  storage::RandomAccessEnvelopeReader reader(originals_ / "d.MP4", keys_, "p1/originals/d.MP4");
  EXPECT_EQ(reader.chunk_size(), 1'048'576u);
  EXPECT_EQ(reader.chunk_count(), 4u);
}

TEST_F(VerifiedStore, OriginalThatReadsBackDifferentlyIsRemoved) {
  struct Case {
    std::string what;
    bool with_keys;
    bool stream_video;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain bytes changed", false, false,
       "IoError: the generated file failed its integrity check"},
      {"sealed file no longer opens", true, false,
       "CryptoError: Decryption failed -- wrong key or corrupted data"},
      {"streamed chunk no longer opens", true, true,
       "IoError: the generated file failed its integrity check"},
  };
  for (const Case& c : cases) {
    const fs::path destination = originals_ / "bad.mp4";
    DamageAfterCommit damage(destination);
    StoreOriginalRequest request{
        pseudo_random(200'000, 3), destination, c.with_keys ? &keys_ : nullptr, c.stream_video, {}};
    EXPECT_EQ(outcome([&] { store_verified_original(std::move(request)); }), c.expected) << c.what;
    EXPECT_TRUE(damage.done()) << c.what;
    EXPECT_FALSE(fs::exists(destination)) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(originals_), fs::directory_iterator()), 0)
        << c.what;
  }
}

TEST_F(VerifiedStore, LibraryDigestsNameTheSourceOnlyWhenTheResetChangedIt) {
  const Bytes source = pseudo_random(4096, 9);
  const LibraryDigests unchanged = digest_library_bytes(source, {});
  EXPECT_EQ(unchanged.stored_sha256, storage::sha256_hex(source));
  EXPECT_FALSE(unchanged.source_sha256.has_value());
  EXPECT_EQ(unchanged.bytes, source);

  const LibraryDigests changed = digest_library_bytes(source, flip_byte_three());
  Bytes expected = source;
  expected[3] ^= 0x5a;
  EXPECT_EQ(changed.bytes, expected);
  EXPECT_EQ(changed.stored_sha256, storage::sha256_hex(expected));
  EXPECT_EQ(changed.source_sha256, storage::sha256_hex(source));
}

TEST_F(VerifiedStore, LibraryFileFailureTellsWhetherItWasWritten) {
  const fs::path library = dir_.path() / "library" / "originals";
  fs::create_directories(library);
  const Bytes bytes = pseudo_random(10'000, 4);
  const std::string digest = storage::sha256_hex(bytes);

  EXPECT_FALSE(
      store_and_verify_library_file({library / "ok.png", bytes, digest, &keys_}).has_value());
  EXPECT_EQ(storage::read_stored_file(library / "ok.png", &keys_), bytes);

  // Wrong expected digest: the file is written and left for the caller to judge.
  auto mismatch = store_and_verify_library_file(
      {library / "mismatch.png", bytes, std::string(64, '0'), nullptr});
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->error.message(), "checksum mismatch after store");
  EXPECT_TRUE(mismatch->written);
  EXPECT_TRUE(fs::exists(library / "mismatch.png"));

  // A folder that does not exist: nothing was written.
  auto missing =
      store_and_verify_library_file({library / "nowhere" / "x.png", bytes, digest, nullptr});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->error.kind(), ErrorKind::IoError);
  EXPECT_FALSE(missing->written);

  // Damaged after the commit: the read-back error, with the file left in place.
  {
    DamageAfterCommit damage(library / "damaged.png");
    auto damaged = store_and_verify_library_file({library / "damaged.png", bytes, digest, &keys_});
    ASSERT_TRUE(damaged.has_value());
    EXPECT_EQ(damaged->error.kind(), ErrorKind::CryptoError);
    EXPECT_TRUE(damaged->written);
    EXPECT_TRUE(fs::exists(library / "damaged.png"));
  }
}

TEST(LibraryMimeType, VideoContainersFirstThenTheGeneralTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WEBM", "video/webm"},
      {"mp4", "video/mp4"},
      {"Mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"Webp", "image/webp"},
      {"png", "image/png"},
      {"xyz", "application/octet-stream"},
  };
  for (const auto& [extension, mime] : cases)
    EXPECT_EQ(library_mime_type(extension), mime) << extension;
}

}  // namespace
}  // namespace keldrin::import
