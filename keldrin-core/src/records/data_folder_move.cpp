#include "keldrin/core/records/data_folder_move.hpp"

#include "keldrin/core/platform/paths.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(MoveMarker, "MoveMarker", req("source", &MoveMarker::source),
                    req("dest", &MoveMarker::dest), def("attempts", &MoveMarker::attempts),
                    def("rolled_back", &MoveMarker::rolled_back),
                    def("cancelled", &MoveMarker::cancelled),
                    def("generation", &MoveMarker::generation),
                    def("move_id", &MoveMarker::move_id))

KELDRIN_JSON_RECORD(SentinelStamp, "SentinelStamp", req("moveId", &SentinelStamp::move_id),
                    req("generation", &SentinelStamp::generation))

KELDRIN_JSON_RECORD(FirstRunIntent, "FirstRunIntent", req("target", &FirstRunIntent::target),
                    req("createdAt", &FirstRunIntent::created_at),
                    req("version", &FirstRunIntent::version))

std::filesystem::path move_marker_path() {
  return platform::app_data_dir() / ".keldrin-data-move.json";
}

std::filesystem::path first_run_intent_path() {
  return platform::app_data_dir() / ".keldrin-first-run-target";
}

std::filesystem::path move_sentinel_path(const std::filesystem::path& data_folder) {
  return data_folder / ".kd-move-complete";
}

std::optional<Sentinel> read_move_sentinel(std::string_view text) {
  // Copies made before stamps carried their move wrote the bare word.
  if (util::trim_white_space(text) == "complete") return Sentinel{OlderCompleteSentinel{}};
  try {
    return Sentinel{json::read_record_from_text<SentinelStamp>(text)};
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

std::optional<FirstRunIntent> read_first_run_intent(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  try {
    FirstRunIntent intent = json::read_record_from_text<FirstRunIntent>(trimmed);
    if (util::trim_white_space(intent.target).empty()) return std::nullopt;
    return intent;
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

}  // namespace keldrin::records
