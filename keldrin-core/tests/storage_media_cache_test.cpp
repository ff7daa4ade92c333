#include "keldrin/core/storage/media_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::outcome;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

db::Key32 random_key() {
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  return db::Key32(raw);
}

struct Clock {
  std::int64_t ms = 1'000'000;
  util::Clock fn() {
    return [this] { return util::UtcMillis(std::chrono::milliseconds(ms)); };
  }
};

MediaCacheKey key(std::string file, std::string version = "") {
  return make_media_cache_key("user-1", "p-1", "thumbnails", std::move(file), std::move(version));
}

class MediaCacheTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path folder_ = dir_.path() / "media-cache" / "profile-1";
  Clock clock_;
  db::Key32 key_ = random_key();
};

TEST_F(MediaCacheTest, FreshnessAndEntityTags) {
  auto cache = MediaCache::open_dir(folder_, key_, kMediaCacheCap, clock_.fn());
  const Bytes picture = util::random_bytes(500);
  cache->put(key("a.webp", "1"), picture, std::string("\"e1\""));
  EXPECT_EQ(
      fs::file_size(folder_ /
                    (media_cache_digest({"user-1", "p-1", "thumbnails", "a.webp", "1"}) + ".bin")),
      picture.size() + 28);
  struct Case {
    std::int64_t advance;
    bool fresh;
  };
  const std::int64_t stored = clock_.ms;
  for (const Case& c : std::vector<Case>{{119'999, true}, {120'000, false}, {-1, false}}) {
    clock_.ms = stored + c.advance;
    auto hit = cache->get(key("a.webp", "1"));
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->bytes, picture);
    EXPECT_EQ(hit->etag, "\"e1\"");
    EXPECT_EQ(hit->fresh, c.fresh) << c.advance;
  }
  cache->mark_validated(key("a.webp", "1"));
  EXPECT_TRUE(cache->get(key("a.webp", "1"))->fresh);
  EXPECT_EQ(cache->latest_etag(key("a.webp", "other")), "\"e1\"");
  EXPECT_EQ(cache->get_by_etag(key("a.webp", "zzz"), "\"e1\""), picture);
  EXPECT_EQ(cache->get_by_etag(key("a.webp"), "\"e2\""), std::nullopt);
  EXPECT_EQ(cache->get(key("a.webp", "2")), std::nullopt);

  // Storing version 2 removes version 1 and its file.
  cache->put(key("a.webp", "2"), Bytes{1, 2, 3}, std::nullopt);
  EXPECT_EQ(cache->get(key("a.webp", "1")), std::nullopt);
  EXPECT_EQ(cache->entries().size(), 1u);
  EXPECT_EQ(cache->latest_etag(key("a.webp")), std::nullopt);
  const std::string index = read_text(folder_ / "index.json");
  EXPECT_EQ(index.find(' '), std::string::npos) << "compact";
  EXPECT_NE(index.find("\"etag\":null"), std::string::npos);

  EXPECT_EQ(outcome([] { make_media_cache_key("u", "p", "originals", "x", ""); }),
            "ValidationError: only thumbnails and previews are cached");
  EXPECT_EQ(outcome([] { make_media_cache_key("", "p", "previews", "x", ""); }),
            "ValidationError: the media cache needs a signed-in account");
}

TEST_F(MediaCacheTest, CapEvictsLeastRecentlyUsedAndAnEntryOfExactlyTheCapFits) {
  const std::uint64_t cap = 1000;
  auto cache = MediaCache::open_dir(folder_, key_, cap, clock_.fn());
  cache->put(key("a"), Bytes(300, 1), std::nullopt);
  cache->put(key("b"), Bytes(300, 2), std::nullopt);  // same time as a: key order decides
  clock_.ms += 10;
  ASSERT_TRUE(cache->get(key("a")).has_value());  // a is now the more recent
  clock_.ms += 10;
  cache->put(key("c"), Bytes(400, 3), std::nullopt);  // 328 + 328 + 428 > 1000: b goes
  EXPECT_TRUE(cache->get(key("a")).has_value());
  EXPECT_FALSE(cache->get(key("b")).has_value());
  EXPECT_TRUE(cache->get(key("c")).has_value());

  cache->put(key("big"), Bytes(cap - 28 + 1, 4), std::nullopt);  // a byte over: not stored
  EXPECT_FALSE(cache->get(key("big")).has_value());
  EXPECT_EQ(cache->entries().size(), 2u);
  cache->put(key("big"), Bytes(cap - 28, 4), std::nullopt);  // exactly the cap: stored, evicts all
  EXPECT_EQ(cache->entries().size(), 1u);
  EXPECT_TRUE(cache->get(key("big")).has_value());
}

TEST_F(MediaCacheTest, DamagedEntriesAndTheOpeningSweep) {
  auto cache = MediaCache::open_dir(folder_, key_, kMediaCacheCap, clock_.fn());
  cache->put(key("a"), Bytes(50, 1), std::nullopt);
  cache->put(key("b"), Bytes(50, 2), std::nullopt);
  const std::string ka = media_cache_digest({"user-1", "p-1", "thumbnails", "a", ""});
  const std::string kb = media_cache_digest({"user-1", "p-1", "thumbnails", "b", ""});
  fs::copy_file(folder_ / (ka + ".bin"), folder_ / (kb + ".bin"),
                fs::copy_options::overwrite_existing);
  {
    testing::LogCapture log({"keldrin_core::storage::media_cache"});
    EXPECT_FALSE(cache->get(key("b")).has_value());
    EXPECT_EQ(log.matching("media cache: an entry failed authentication and was evicted").size(),
              1u);
  }
  EXPECT_FALSE(fs::exists(folder_ / (kb + ".bin")));
  fs::remove(folder_ / (ka + ".bin"));
  EXPECT_FALSE(cache->get(key("a")).has_value());
  EXPECT_EQ(read_text(folder_ / "index.json"), "{\"entries\":{}}");

  cache->put(key("c"), Bytes(50, 3), std::nullopt);
  put(folder_ / (std::string(64, 'f') + ".bin"), "unknown entry");
  put(folder_ / "index.json.tmp", "stale");
  fs::create_directories(folder_ / "sub");
  auto reopened = MediaCache::open_dir(folder_, key_, kMediaCacheCap, clock_.fn());
  EXPECT_FALSE(fs::exists(folder_ / (std::string(64, 'f') + ".bin")));
  EXPECT_FALSE(fs::exists(folder_ / "index.json.tmp"));
  EXPECT_FALSE(fs::exists(folder_ / "sub"));
  EXPECT_TRUE(reopened->get(key("c")).has_value());

  // A root that is a link is refused.
  testing::TempDir other;
  fs::create_directories(other / "real");
  fs::create_directory_symlink(other / "real", other / "media-cache");
  EXPECT_EQ(
      outcome([&] { MediaCache::open_dir(other / "media-cache" / "p", key_, 10, clock_.fn()); }),
      "ValidationError: the media cache root is not a folder");
}

TEST_F(MediaCacheTest, KeyFileAndProfiles) {
  testing::ScopedEnv seal("KELDRIN_SEAL_DIR", (dir_ / "seal").string());
  const fs::path data = dir_.path();
  EXPECT_EQ(outcome([&] { MediaCache::open(data, "bad/id"); }),
            "ValidationError: invalid connection profile id");
  auto cache = MediaCache::open(data, "profile-1", clock_.fn());
  cache->put(key("a"), Bytes{1, 2}, std::nullopt);
  const std::string sealed = read_text(data / "secure" / "media-cache-key.bin");
  // Reopening keeps the key and the entries.
  EXPECT_TRUE(MediaCache::open(data, "profile-1", clock_.fn())->get(key("a")).has_value());
  EXPECT_EQ(read_text(data / "secure" / "media-cache-key.bin"), sealed);
  // A key file that unseals to 31 bytes: the whole cache goes and a new key is made.
  const auto short_key = platform::seal(Bytes(31, 9), "keldrin-media-cache-key-v1");
  std::ofstream(data / "secure" / "media-cache-key.bin", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(short_key.data()),
             static_cast<std::streamsize>(short_key.size()));
  put(data / "media-cache" / "profile-2" / "index.json", "{}");
  EXPECT_FALSE(MediaCache::open(data, "profile-1", clock_.fn())->get(key("a")).has_value());
  EXPECT_FALSE(fs::exists(data / "media-cache" / "profile-2"));
  EXPECT_NE(read_text(data / "secure" / "media-cache-key.bin"), sealed);

  fs::create_directories(data / "media-cache" / "keep-me");
  fs::create_directories(data / "media-cache" / "old");
  put(data / "media-cache" / "stray.txt", "x");
  EXPECT_EQ(prune_media_cache_profiles(data, {"profile-1", "keep-me"}), 2u);
  EXPECT_TRUE(fs::exists(data / "media-cache" / "keep-me"));
  purge_profile_media_cache(data, "../keep-me");  // a bad id touches nothing
  EXPECT_TRUE(fs::exists(data / "media-cache" / "keep-me"));
  purge_profile_media_cache(data, "keep-me");
  EXPECT_FALSE(fs::exists(data / "media-cache" / "keep-me"));
  purge_media_cache(data);
  EXPECT_FALSE(fs::exists(data / "media-cache"));
}

}  // namespace
}  // namespace keldrin::storage
