#include "keldrin/core/storage/media_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/record.hpp"
#include "storage/gcm_cipher.hpp"

namespace keldrin::storage {

struct StoredMediaEntry {
  std::uint64_t size = 0;
  std::uint64_t last_used_ms = 0;
  std::uint64_t validated_ms = 0;
  std::string item;
  std::optional<std::string> etag;
};
KELDRIN_JSON_RECORD(StoredMediaEntry, "Entry", req("size", &StoredMediaEntry::size),
                    req("lastUsedMs", &StoredMediaEntry::last_used_ms),
                    def("validatedMs", &StoredMediaEntry::validated_ms, std::uint64_t{0}),
                    req("item", &StoredMediaEntry::item),
                    opt("etag", &StoredMediaEntry::etag).no_array_default())

struct StoredMediaIndex {
  std::map<std::string, StoredMediaEntry> entries;
};
KELDRIN_JSON_RECORD(StoredMediaIndex, "Index", req("entries", &StoredMediaIndex::entries))

namespace {

namespace fs = std::filesystem;

// Fixed for good: existing key files and entry names depend on them.
constexpr std::string_view kKeyLabel = "keldrin-media-cache-key-v1";
constexpr std::string_view kDigestDomain = "keldrin-media-v1:";  // 17 bytes
static_assert(kDigestDomain.size() == 17);
constexpr std::size_t kNonce = 12;
constexpr std::size_t kOverhead = kNonce + 16;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::media_cache");
  return log;
}

AppError cache_io(int e) { return AppError::io("media cache: " + platform::os_error_text(e)); }

bool valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string entry_key_of(const MediaCacheKey& k) {
  return media_cache_digest({k.account, k.patient_id, k.kind, k.file_name, k.version});
}
std::string item_of(const MediaCacheKey& k) {
  return media_cache_digest({k.account, k.patient_id, k.kind, k.file_name});
}

std::optional<std::vector<std::uint8_t>> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Writes `bytes` to `temp` and renames it over `target`. Throws IoError "media cache: …".
void write_replace(const fs::path& temp, const fs::path& target,
                   std::span<const std::uint8_t> bytes, bool remove_temp_on_rename_failure) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw cache_io(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      throw cache_io(e);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    if (remove_temp_on_rename_failure) ::unlink(temp.c_str());
    throw cache_io(e);
  }
}

bool is_plain_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

db::Key32 load_or_create_key(const fs::path& data_folder) {
  const fs::path key_file = data_folder / "secure" / "media-cache-key.bin";
  if (auto blob = read_all(key_file)) {
    if (auto plain = platform::unseal(*blob, kKeyLabel); plain && plain->size() == 32) {
      return db::Key32(std::span<const std::uint8_t, 32>(plain->data(), 32));
    }
    // The key no longer opens: every cached entry is unreadable now.
    try {
      purge_media_cache(data_folder);
    } catch (const AppError&) {
    }
  }
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  const std::vector<std::uint8_t> sealed = platform::seal(raw, kKeyLabel);
  std::error_code ec;
  fs::create_directories(key_file.parent_path(), ec);
  if (ec) throw cache_io(ec.value());
  write_replace(key_file.string() + ".tmp", key_file, sealed, false);
  return db::Key32(raw);
}

}  // namespace

MediaCacheKey make_media_cache_key(std::string account, std::string patient_id, std::string kind,
                                   std::string file_name, std::string version) {
  if (kind != "thumbnails" && kind != "previews")
    throw AppError::validation("only thumbnails and previews are cached");
  if (account.empty()) throw AppError::validation("the media cache needs a signed-in account");
  return {std::move(account), std::move(patient_id), std::move(kind), std::move(file_name),
          std::move(version)};
}

std::string media_cache_digest(std::initializer_list<std::string_view> parts) {
  Sha256Sink digest;
  digest.write(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(kDigestDomain.data()), kDigestDomain.size()));
  const std::uint8_t zero = 0;
  for (std::string_view part : parts) {
    digest.write(std::span<const std::uint8_t>(&zero, 1));
    digest.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(part.data()),
                                               part.size()));
  }
  return digest.finish_hex();
}

MediaCache::MediaCache(fs::path folder, const db::Key32& key, std::uint64_t cap, util::Clock clock)
    : folder_(std::move(folder)), key_(key), cap_(cap), clock_(std::move(clock)) {}

std::uint64_t MediaCache::now_ms() const {
  const auto t = (clock_ ? clock_() : util::utc_now_millis()).time_since_epoch().count();
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

std::shared_ptr<MediaCache> MediaCache::open(const fs::path& data_folder,
                                             std::string_view profile_id, util::Clock clock) {
  if (!valid_profile_id(profile_id)) throw AppError::validation("invalid connection profile id");
  const db::Key32 key = load_or_create_key(data_folder);
  return open_dir(data_folder / "media-cache" / std::string(profile_id), key, kMediaCacheCap,
                  std::move(clock));
}

std::shared_ptr<MediaCache> MediaCache::open_dir(const fs::path& folder, const db::Key32& key,
                                                 std::uint64_t cap, util::Clock clock) {
  const fs::path root = folder.parent_path();
  struct stat info {};
  if (::lstat(root.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) throw AppError::validation("the media cache root is not a folder");
  } else if (errno != ENOENT) {
    throw AppError::validation("the media cache root is not a folder");
  }
  if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    try {
      platform::remove_tree_no_follow(folder);  // a link goes as a link
    } catch (const AppError& error) {
      throw AppError::io("media cache: " + error.message());
    }
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw cache_io(ec.value());

  std::shared_ptr<MediaCache> cache(new MediaCache(folder, key, cap, std::move(clock)));
  if (auto text = read_all(folder / "index.json")) {
    try {
      const auto index =
          json::read_record_from_bytes<StoredMediaIndex>(std::string(text->begin(), text->end()));
      for (const auto& [k, e] : index.entries) {
        cache->index_[k] = Entry{e.size, e.last_used_ms, e.validated_ms, e.item, e.etag};
      }
    } catch (const std::exception&) {
      cache->index_.clear();
    }
  }
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (name == "index.json") continue;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0 &&
          cache->index_.count(name.substr(0, name.size() - 4)) != 0) {
        continue;
      }
      doomed.push_back(it->path());
    }
    for (const fs::path& p : doomed) {
      try {
        platform::remove_tree_no_follow(p);
      } catch (const AppError&) {
      }
    }
  }
  for (auto e = cache->index_.begin(); e != cache->index_.end();) {
    if (::stat((folder / (e->first + ".bin")).c_str(), &info) != 0) {
      e = cache->index_.erase(e);
    } else {
      ++e;
    }
  }
  return cache;
}

void MediaCache::remove_entry(const std::string& entry_key) {
  index_.erase(entry_key);
  ::unlink((folder_ / (entry_key + ".bin")).c_str());
}

void MediaCache::save_index() {
  StoredMediaIndex index;
  for (const auto& [k, e] : index_)
    index.entries[k] = StoredMediaEntry{e.size, e.last_used_ms, e.validated_ms, e.item, e.etag};
  try {
    const std::string text = json::to_json_text(index);
    write_replace(folder_ / "index.json.tmp", folder_ / "index.json",
                  std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()),
                  true);
  } catch (const std::exception&) {
    // The next save, or the sweep at the next opening, repairs the folder.
  }
}

std::optional<std::vector<std::uint8_t>> MediaCache::open_file(const std::string& entry_key,
                                                               bool& unreadable) const {
  unreadable = false;
  auto stored = read_all(folder_ / (entry_key + ".bin"));
  if (!stored) {
    unreadable = true;
    return std::nullopt;
  }
  if (stored->size() < kNonce + 1) return std::nullopt;
  if (stored->size() < kOverhead) return std::nullopt;
  std::vector<std::uint8_t> plain(stored->begin() + kNonce, stored->end() - 16);
  std::array<std::uint8_t, 16> tag{};
  std::copy(stored->end() - 16, stored->end(), tag.begin());
  detail::GcmCipher cipher(key_.bytes(), detail::GcmCipher::Direction::Decrypt);
  if (!cipher.open(std::span<const std::uint8_t, 12>(stored->data(), 12),
                   std::span<const std::uint8_t>(
                       reinterpret_cast<const std::uint8_t*>(entry_key.data()), entry_key.size()),
                   plain, tag)) {
    return std::nullopt;
  }
  return plain;
}

std::optional<CacheHit> MediaCache::get(const MediaCacheKey& key) {
  const std::string k = entry_key_of(key);
  std::lock_guard lock(mutex_);
  auto found = index_.find(k);
  if (found == index_.end()) return std::nullopt;
  bool unreadable = false;
  auto plain = open_file(k, unreadable);
  if (!plain) {
    if (!unreadable) logger()->warn("media cache: an entry failed authentication and was evicted");
    remove_entry(k);
    save_index();
    return std::nullopt;
  }
  const std::uint64_t now = now_ms();
  found->second.last_used_ms = now;
  const std::uint64_t validated = found->second.validated_ms;
  return CacheHit{std::move(*plain), found->second.etag,
                  now >= validated && now - validated < kMediaCacheFreshMs};
}

std::optional<std::string> MediaCache::latest_etag(const MediaCacheKey& key) {
  const std::string item = item_of(key);
  std::lock_guard lock(mutex_);
  const Entry* best = nullptr;
  for (const auto& [k, e] : index_) {  // ascending keys: on a tie the later key wins
    if (e.item != item || !e.etag) continue;
    if (best == nullptr || e.last_used_ms >= best->last_used_ms) best = &e;
  }
  return best ? best->etag : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> MediaCache::get_by_etag(const MediaCacheKey& key,
                                                                 std::string_view etag) {
  const std::string item = item_of(key);
  std::string found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, e] : index_) {
      if (e.item == item && e.etag && *e.etag == etag) {
        found = k;
        break;
      }
    }
  }
  if (found.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const auto size = fs::file_size(folder_ / (found + ".bin"), ec);
  if (ec) return std::nullopt;
  if (size <= kNonce) {
    remove_entry(found);
    return std::nullopt;
  }
  bool unreadable = false;
  auto plain = open_file(found, unreadable);
  if (unreadable) return std::nullopt;
  if (!plain) {
    remove_entry(found);
    save_index();
    return std::nullopt;
  }
  return plain;
}

void MediaCache::mark_validated(const MediaCacheKey& key) {
  const std::string k = entry_key_of(key);
  std::lock_guard lock(mutex_);
  if (auto found = index_.find(k); found != index_.end()) found->second.validated_ms = now_ms();
}

void MediaCache::put(const MediaCacheKey& key, std::span<const std::uint8_t> bytes,
                     std::optional<std::string> etag) {
  const std::string k = entry_key_of(key);
  const std::string item = item_of(key);
  std::vector<std::uint8_t> stored(kNonce + bytes.size() + 16);
  try {
    util::fill_random(std::span<std::uint8_t>(stored.data(), kNonce));
    if (!bytes.empty()) std::memcpy(stored.data() + kNonce, bytes.data(), bytes.size());
    detail::GcmCipher cipher(key_.bytes(), detail::GcmCipher::Direction::Encrypt);
    cipher.seal(
        std::span<const std::uint8_t, 12>(stored.data(), 12),
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()),
        std::span<std::uint8_t>(stored.data() + kNonce, bytes.size()),
        std::span<std::uint8_t, 16>(stored.data() + kNonce + bytes.size(), 16));
  } catch (const AppError&) {
    throw AppError::crypto("media cache: encryption failed");
  }
  if (stored.size() > cap_) return;
  write_replace(folder_ / (k + ".bin.tmp"), folder_ / (k + ".bin"), stored, true);

  std::lock_guard lock(mutex_);
  std::vector<std::string> superseded;
  for (const auto& [other, e] : index_) {
    if (e.item == item && other != k) superseded.push_back(other);
  }
  for (const auto& other : superseded) remove_entry(other);
  const std::uint64_t now = now_ms();
  index_[k] = Entry{stored.size(), now, now, item, std::move(etag)};
  std::uint64_t total = 0;
  for (const auto& [other, e] : index_)
    total = total + e.size < total ? UINT64_MAX : total + e.size;
  if (total > cap_) {
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [other, e] : index_) {
      if (other != k) order.emplace_back(e.last_used_ms, other);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [used, other] : order) {
      if (total <= cap_) break;
      const std::uint64_t size = index_[other].size;
      total = size > total ? 0 : total - size;
      remove_entry(other);
    }
  }
  save_index();
}

std::map<std::string, MediaCache::Entry> MediaCache::entries() const {
  std::lock_guard lock(mutex_);
  return index_;
}

void purge_profile_media_cache(const fs::path& data_folder, std::string_view profile_id) {
  if (!valid_profile_id(profile_id)) return;
  try {
    platform::remove_tree_no_follow(data_folder / "media-cache" / std::string(profile_id));
  } catch (const AppError& error) {
    throw AppError::io("media cache: " + error.message());
  }
}

std::uint64_t prune_media_cache_profiles(const fs::path& data_folder,
                                         const std::vector<std::string>& profile_ids) {
  const fs::path root = data_folder / "media-cache";
  if (!is_plain_folder(root)) return 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (std::find(profile_ids.begin(), profile_ids.end(), name) == profile_ids.end())
      doomed.push_back(it->path());
  }
  std::uint64_t removed = 0;
  for (const fs::path& p : doomed) {
    try {
      platform::remove_tree_no_follow(p);
      ++removed;
    } catch (const AppError&) {
    }
  }
  return removed;
}

void purge_media_cache(const fs::path& data_folder) {
  try {
    platform::remove_tree_no_follow(data_folder / "media-cache");
  } catch (const AppError& error) {
    throw AppError::io("media cache: " + error.message());
  }
}

}  // namespace keldrin::storage
