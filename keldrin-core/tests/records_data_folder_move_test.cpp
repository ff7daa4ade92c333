#include "keldrin/core/records/data_folder_move.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace keldrin::records {
namespace {

template <class R>
std::string refusal_of(const std::string& text, R* out = nullptr) {
  try {
    R record = json::from_json_text<R>(text);
    if (out) *out = record;
    return "";
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
}

TEST(MoveMarkerRecord, ReadsWithItsDefaultsAndRefusesNull) {
  const MoveMarker minimal{"/a", "/b", 0, false, false, "", ""};
  struct Case {
    std::string text;
    std::string refusal;  // "" reads
    MoveMarker marker;
  };
  const std::vector<Case> cases = {
      {R"({"source":"/a","dest":"/b"})", "", minimal},
      {R"(["/a","/b"])", "", minimal},
      // The other spelling of the move id is another key: skipped.
      {R"({"source":"/a","dest":"/b","moveId":"m1"})", "", minimal},
      // As cancelling writes it: every key, empty texts.
      {R"({"source":"","dest":"","attempts":0,"rolled_back":false,"cancelled":true,)"
       R"("generation":"","move_id":""})",
       "",
       {"", "", 0, false, true, "", ""}},
      {R"({"move_id":"m","generation":"g","attempts":4294967295,"rolled_back":true,)"
       R"("dest":"/b","source":"/a"})",
       "",
       {"/a", "/b", 4294967295u, true, false, "g", "m"}},
      {R"({"source":"/a","dest":"/b","cancelled":null})",
       "invalid type: null, expected a boolean",
       {}},
      {R"({"source":"/a","dest":"/b","cancelled":"true"})",
       "invalid type: string \"true\", expected a boolean",
       {}},
      {R"({"source":"/a","dest":"/b","attempts":4294967296})",
       "invalid value: integer `4294967296`, expected u32",
       {}},
      {R"({"source":"/a","dest":"/b","attempts":-1})",
       "invalid value: integer `-1`, expected u32",
       {}},
      {R"({"source":"/a","dest":"/b","generation":null})",
       "invalid type: null, expected a string",
       {}},
      {R"({"dest":"/b"})", "missing field `source`", {}},
      {R"({"source":"/a"})", "missing field `dest`", {}},
      {R"(["/a"])", "invalid length 1, expected struct MoveMarker with 7 elements", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MoveMarker marker;
    EXPECT_EQ(refusal_of(c.text, &marker), c.refusal);
    if (c.refusal.empty()) {
      EXPECT_EQ(marker, c.marker);
    }
  }
  const MoveMarker full{"/a", "/b", 2, true, false, "g", "m"};
  EXPECT_EQ(json::to_json_text(full),
            R"({"source":"/a","dest":"/b","attempts":2,"rolled_back":true,"cancelled":false,)"
            R"("generation":"g","move_id":"m"})");
}

TEST(MoveSentinel, OlderWordStampOrUnreadable) {
  EXPECT_EQ(read_move_sentinel(" complete\n"), Sentinel{OlderCompleteSentinel{}});
  EXPECT_EQ(read_move_sentinel(R"({"moveId":"m","generation":"superseded"})"),
            Sentinel{(SentinelStamp{"m", "superseded"})});
  EXPECT_EQ(read_move_sentinel(R"(["m","g"])"), Sentinel{(SentinelStamp{"m", "g"})});
  for (const char* unreadable :
       {"Complete", "", R"({"move_id":"m","generation":"g"})", R"({"moveId":"m"})", R"(["m"])",
        R"({"moveId":null,"generation":"g"})"}) {
    EXPECT_EQ(read_move_sentinel(unreadable), std::nullopt) << unreadable;
  }
  EXPECT_EQ(refusal_of<SentinelStamp>(R"({"move_id":"m","generation":"g"})"),
            "missing field `moveId`");
}

TEST(FirstRunIntentRecord, NeedsAllThreeTextsAndATarget) {
  EXPECT_EQ(refusal_of<FirstRunIntent>(R"({"target":"/d","createdAt":"c"})"),
            "missing field `version`");
  EXPECT_EQ(refusal_of<FirstRunIntent>(R"({"createdAt":"c"})"), "missing field `target`");
  EXPECT_EQ(refusal_of<FirstRunIntent>(R"(["/d","c"])"),
            "invalid length 2, expected struct FirstRunIntent with 3 elements");
  // createdAt is taken as written, date or not.
  EXPECT_EQ(
      read_first_run_intent("\n {\"target\":\"/d\",\"createdAt\":\"soon\",\"version\":\"1\"} "),
      (FirstRunIntent{"/d", "soon", "1"}));
  for (const char* refused : {"", "  \n", R"({"target":"  ","createdAt":"c","version":"1"})",
                              R"({"target":"/d","createdAt":"c"})"}) {
    EXPECT_EQ(read_first_run_intent(refused), std::nullopt) << refused;
  }
}

TEST(DataFolderMoveFiles, LiveInTheApplicationDataFolder) {
  testing::TempDir dir;
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string before = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(move_marker_path(), dir.path() / "keldrin" / ".keldrin-data-move.json");
  EXPECT_EQ(first_run_intent_path(), dir.path() / "keldrin" / ".keldrin-first-run-target");
  if (saved) {
    ::setenv("XDG_DATA_HOME", before.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  EXPECT_EQ(move_sentinel_path("/data"), std::filesystem::path("/data/.kd-move-complete"));
}

}  // namespace
}  // namespace keldrin::records
