#include "keldrin/core/storage/inbox_file_map.hpp"

#include <functional>
#include <string_view>

namespace keldrin::storage {

std::size_t InboxFileKeyHash::operator()(const InboxFileKey& key) const noexcept {
  std::size_t hash = std::hash<std::string_view>{}(key.name);
  if (key.route) {
    const std::string_view bytes(reinterpret_cast<const char*>(key.route->data()),
                                 key.route->size());
    hash ^=
        std::hash<std::string_view>{}(bytes) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  return hash;
}

InboxFileMap build_inbox_file_map(std::vector<InboxListedFile> listing,
                                  const InboxFileMap& previous, InboxClock::time_point now,
                                  const std::unordered_set<std::string>& received_names) {
  InboxFileMap next;
  next.reserve(listing.size());
  for (InboxListedFile& file : listing) {
    InboxFileKey key{file.route, file.name};
    const InboxTrackedFile* before = nullptr;
    if (!previous.empty()) {
      if (auto found = previous.find(key); found != previous.end()) before = &found->second;
    }
    const bool unchanged =
        before != nullptr && before->size == file.size && before->modified == file.modified;

    bool received = unchanged && before->received_mark;
    if (!file.route && !received_names.empty() && received_names.contains(file.name))
      received = true;

    InboxTrackedFile tracked{std::move(file.name),
                             unchanged ? before->stable_since : now,
                             file.size,
                             file.modified,
                             file.route,
                             file.openable,
                             received};
    next.insert_or_assign(std::move(key), std::move(tracked));
  }
  return next;
}

}  // namespace keldrin::storage
