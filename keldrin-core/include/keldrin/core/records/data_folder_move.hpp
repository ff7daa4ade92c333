#pragma once
// The small files that carry a data-folder move, and the data folder chosen at first run,
// across restarts of the desktop program: the pending move (.keldrin-data-move.json) and the
// first-run choice (.keldrin-first-run-target) in the per-user application data folder, and
// the stamp a finished copy leaves in the destination folder (.kd-move-complete).
//
// Every field refuses null; the marker spells the move's id `move_id`, the stamp `moveId`,
// and neither takes the other's spelling.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// A pending move; one whose `cancelled` is true counts as none. Only `source` and `dest` are
// required, so a marker written before an attempt was made still reads.
struct MoveMarker {
  std::string source;
  std::string dest;
  std::uint32_t attempts = 0;  // failed attempts so far; the move is abandoned after 3
  bool rolled_back = false;
  bool cancelled = false;
  std::string generation;  // the current attempt's UUID; empty before the first attempt
  std::string move_id;     // the move's UUID

  bool operator==(const MoveMarker&) const = default;
};
KELDRIN_JSON_DECLARE(MoveMarker)

// The stamp of a complete copy: the move and the attempt that made it, or the generation
// "superseded" once the move procedure has set that copy aside.
struct SentinelStamp {
  std::string move_id;
  std::string generation;

  bool operator==(const SentinelStamp&) const = default;
};
KELDRIN_JSON_DECLARE(SentinelStamp)

// The data folder chosen at first run, while that choice is put in place.
struct FirstRunIntent {
  std::string target;
  std::string created_at;  // RFC 3339 UTC as the writer formats it; not parsed
  std::string version;     // the recording program's version; not interpreted

  bool operator==(const FirstRunIntent&) const = default;
};
KELDRIN_JSON_DECLARE(FirstRunIntent)

// app_data_dir()/.keldrin-data-move.json and app_data_dir()/.keldrin-first-run-target.
std::filesystem::path move_marker_path();
std::filesystem::path first_run_intent_path();
// The stamp file inside a destination data folder.
std::filesystem::path move_sentinel_path(const std::filesystem::path& data_folder);

// What a destination's stamp file says: the older bare word "complete" (white space around
// it ignored), a stamp, or nothing usable (nullopt: an unreadable sentinel).
struct OlderCompleteSentinel {
  bool operator==(const OlderCompleteSentinel&) const = default;
};
using Sentinel = std::variant<OlderCompleteSentinel, SentinelStamp>;
std::optional<Sentinel> read_move_sentinel(std::string_view text);

// The first-run intent in a file's text: white space around it removed; an empty text, a
// text that does not read, or a blank `target` gives nullopt.
std::optional<FirstRunIntent> read_first_run_intent(std::string_view text);

}  // namespace keldrin::records
