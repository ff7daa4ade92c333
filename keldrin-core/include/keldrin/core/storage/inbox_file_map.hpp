#pragma once
// The inbox's map of waiting files, rebuilt on every look at the inbox folder: for each
// file, since when its size and last-write time have stayed the same, and whether the phone
// receiver reported it as received. A file counts as ready once it is not empty, no other
// process holds it open, and it is marked received or has been stable for the settle time.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace keldrin::storage {

// A patient id in binary, naming a routed sub-folder of the inbox.
using InboxRoute = std::array<std::uint8_t, 16>;
// A last-write time in 100-nanosecond intervals, compared for exact equality only.
using InboxFileTime = std::uint64_t;
using InboxClock = std::chrono::steady_clock;

struct InboxListedFile {
  std::string name;  // the file's name, not its path
  std::uint64_t size = 0;
  std::optional<InboxFileTime> modified;
  std::optional<InboxRoute> route;  // absent: directly in the inbox folder
  bool openable = false;            // no other process held it open at listing time
};

struct InboxTrackedFile {
  std::string name;
  InboxClock::time_point stable_since;
  std::uint64_t size = 0;
  std::optional<InboxFileTime> modified;
  std::optional<InboxRoute> route;
  bool openable = false;
  bool received_mark = false;
};

struct InboxFileKey {
  std::optional<InboxRoute> route;
  std::string name;  // compared byte for byte
  bool operator==(const InboxFileKey&) const = default;
};

struct InboxFileKeyHash {
  std::size_t operator()(const InboxFileKey& key) const noexcept;
};

using InboxFileMap = std::unordered_map<InboxFileKey, InboxTrackedFile, InboxFileKeyHash>;

// The new map for one listing. A file keeps its stable_since and received mark only while
// its size and modified time are unchanged since the previous map; a file directly in the
// inbox folder whose name is among the received names is marked (routed files never take a
// mark from the names). Files no longer listed are dropped; a key listed twice keeps the
// later entry.
InboxFileMap build_inbox_file_map(std::vector<InboxListedFile> listing,
                                  const InboxFileMap& previous, InboxClock::time_point now,
                                  const std::unordered_set<std::string>& received_names);

}  // namespace keldrin::storage
