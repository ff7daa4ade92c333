#pragma once
// The media cache of a client workstation: thumbnails and previews fetched from the host,
// kept sealed (AES-256-GCM under one key sealed for the user in secure/media-cache-key.bin)
// in `media-cache/<profile id>/`, with an index of entity tags so a cached picture can be
// confirmed instead of fetched again. 1 GiB per profile, least recently used evicted first.
// A MediaCache is shared between request threads; one mutex guards its index.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::storage {

inline constexpr std::uint64_t kMediaCacheCap = 1'073'741'824;
// A hit validated less than this long ago is served without asking the host.
inline constexpr std::uint64_t kMediaCacheFreshMs = 120'000;

struct MediaCacheKey {
  std::string account;
  std::string patient_id;
  std::string kind;  // "thumbnails" or "previews"
  std::string file_name;
  std::string version;
};
// ValidationError "only thumbnails and previews are cached" / "the media cache needs a
// signed-in account".
MediaCacheKey make_media_cache_key(std::string account, std::string patient_id, std::string kind,
                                   std::string file_name, std::string version);
// Lower-case SHA-256 of the domain prefix and, per part, a zero byte and the part.
std::string media_cache_digest(std::initializer_list<std::string_view> parts);

struct CacheHit {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> etag;
  bool fresh = false;
};

class MediaCache {
 public:
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t last_used_ms = 0;
    std::uint64_t validated_ms = 0;
    std::string item;
    std::optional<std::string> etag;
  };

  // ValidationError "invalid connection profile id" / "the media cache root is not a
  // folder"; IoError "media cache: …"; the sealing's CryptoError.
  static std::shared_ptr<MediaCache> open(const std::filesystem::path& data_folder,
                                          std::string_view profile_id, util::Clock clock = {});
  // The profile folder itself, with its key and cap (the opening's last step).
  static std::shared_ptr<MediaCache> open_dir(const std::filesystem::path& folder,
                                              const db::Key32& key, std::uint64_t cap,
                                              util::Clock clock = {});

  std::optional<CacheHit> get(const MediaCacheKey& key);
  std::optional<std::string> latest_etag(const MediaCacheKey& key);
  std::optional<std::vector<std::uint8_t>> get_by_etag(const MediaCacheKey& key,
                                                       std::string_view etag);
  void mark_validated(const MediaCacheKey& key);
  // A stored form (picture + 28 bytes) above the cap is not stored, and that is success.
  void put(const MediaCacheKey& key, std::span<const std::uint8_t> bytes,
           std::optional<std::string> etag);

  // A copy of the index, for inspection.
  std::map<std::string, Entry> entries() const;

 private:
  MediaCache(std::filesystem::path folder, const db::Key32& key, std::uint64_t cap,
             util::Clock clock);
  std::uint64_t now_ms() const;
  void remove_entry(const std::string& entry_key);
  void save_index();
  std::optional<std::vector<std::uint8_t>> open_file(const std::string& entry_key,
                                                     bool& unreadable) const;

  std::filesystem::path folder_;
  db::Key32 key_;
  std::uint64_t cap_;
  util::Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> index_;
};

// Removes media-cache/<profile id> (a bad id: success, nothing touched). IoError "media cache: …".
void purge_profile_media_cache(const std::filesystem::path& data_folder,
                               std::string_view profile_id);
// Removes every entry of media-cache not named by a known profile id; answers the count.
std::uint64_t prune_media_cache_profiles(const std::filesystem::path& data_folder,
                                         const std::vector<std::string>& profile_ids);
void purge_media_cache(const std::filesystem::path& data_folder);

}  // namespace keldrin::storage
