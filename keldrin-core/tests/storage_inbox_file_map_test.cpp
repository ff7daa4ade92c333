#include "keldrin/core/storage/inbox_file_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldrin::storage {
namespace {

using namespace std::chrono_literals;

const InboxRoute kRoute = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

InboxListedFile listed(std::string name, std::uint64_t size,
                       std::optional<InboxRoute> route = std::nullopt,
                       std::optional<InboxFileTime> modified = 100) {
  return InboxListedFile{std::move(name), size, modified, route, true};
}

const InboxTrackedFile& at(const InboxFileMap& map, std::optional<InboxRoute> route,
                           const std::string& name) {
  return map.at(InboxFileKey{route, name});
}

TEST(InboxFileMap, StabilityAndReceivedMarksFollowChanges) {
  const auto t0 = InboxClock::time_point{} + 10s;
  const auto t1 = t0 + 5s;
  const std::unordered_set<std::string> received = {"scan.jpg"};

  InboxFileMap first = build_inbox_file_map(
      {listed("scan.jpg", 10), listed("scan.jpg", 10, kRoute), listed("grow.jpg", 1),
       listed("gone.jpg", 1), listed("notime.jpg", 3, std::nullopt, std::nullopt)},
      {}, t0, received);
  EXPECT_TRUE(at(first, std::nullopt, "scan.jpg").received_mark);
  EXPECT_FALSE(
      at(first, kRoute, "scan.jpg").received_mark);  // routed files take no mark from names
  EXPECT_EQ(first.size(), 5u);

  // Second look: no received names; grow.jpg changed size, gone.jpg vanished, a file
  // reappears later with the clock reading of that look.
  first.at(InboxFileKey{kRoute, "scan.jpg"}).received_mark = true;
  InboxFileMap second = build_inbox_file_map(
      {listed("scan.jpg", 10), listed("scan.jpg", 10, kRoute), listed("grow.jpg", 2),
       listed("notime.jpg", 3, std::nullopt, std::nullopt)},
      first, t1, {});
  struct Case {
    std::optional<InboxRoute> route;
    std::string name;
    InboxClock::time_point stable_since;
    bool received;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "scan.jpg", t0, true},  // unchanged: keeps both
      {kRoute, "scan.jpg", t0, true},        // unchanged routed file keeps its mark
      {std::nullopt, "grow.jpg", t1, false},
      {std::nullopt, "notime.jpg", t0, false},  // both times absent: unchanged
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(at(second, k.route, k.name).stable_since, k.stable_since);
    EXPECT_EQ(at(second, k.route, k.name).received_mark, k.received);
  }
  EXPECT_FALSE(second.contains(InboxFileKey{std::nullopt, "gone.jpg"}));

  // A changed time, and a file that comes back.
  InboxFileMap third = build_inbox_file_map(
      {listed("scan.jpg", 10, std::nullopt, 101), listed("gone.jpg", 1)}, second, t1 + 5s, {});
  EXPECT_EQ(at(third, std::nullopt, "scan.jpg").stable_since, t1 + 5s);
  EXPECT_FALSE(at(third, std::nullopt, "scan.jpg").received_mark);
  EXPECT_EQ(at(third, std::nullopt, "gone.jpg").stable_since, t1 + 5s);
}

TEST(InboxFileMap, AKeyListedTwiceKeepsTheLaterEntry) {
  InboxListedFile later = listed("a.jpg", 7);
  later.openable = false;
  const InboxFileMap map =
      build_inbox_file_map({listed("a.jpg", 5), later}, {}, InboxClock::time_point{}, {});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(at(map, std::nullopt, "a.jpg").size, 7u);
  EXPECT_FALSE(at(map, std::nullopt, "a.jpg").openable);
}

}  // namespace
}  // namespace keldrin::storage
