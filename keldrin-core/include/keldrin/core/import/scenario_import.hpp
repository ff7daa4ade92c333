#pragma once
// Importing a series of photographs or scans along an import scenario: the files are sorted
// by name and given consecutive positions from `start_position` on; each position says how
// its picture is turned or mirrored and which taxonomy nodes its document receives. One
// file's failure never stops the batch: it becomes an error line and the next file is taken.
//
// Blocking; files are handled one after another on the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keldrin/core/import/library_import.hpp"
#include "keldrin/core/import/verified_store.hpp"
#include "keldrin/core/records/import.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::import {

// Files from this size on are streamed into the store: never turned, never given a thumbnail.
inline constexpr std::uint64_t kScenarioStreamingThreshold = 268'435'456;
// The latest capture time a document date can take: 9999-12-31T23:59:59.999Z.
inline constexpr std::uint64_t kLatestCaptureMillis = 253'402'300'799'999;

// The picture turn of a position: answers the turned bytes or throws AppError.
using ImageTransform = std::function<std::vector<std::uint8_t>(
    std::span<const std::uint8_t> bytes, const std::string& extension, int rotation,
    bool flip_horizontal, bool flip_vertical)>;

struct ScenarioSteps {
  ImageTransform transform;
  OrientationReset reset_orientation;
  LibraryThumbnailWork thumbnail;  // same contract: stored path, thumbnails folder, name, keys
};

struct ScenarioImportRequest {
  std::shared_ptr<db::Pool> pool;
  std::filesystem::path data_folder;
  const storage::FileKeySet* keys = nullptr;
  FreeSpaceFunction free_space;
  std::string patient_id;  // canonical UUID: it becomes a folder name
  std::string scenario_id;
  std::vector<std::string> file_paths;
  std::uint64_t start_position = 0;
  std::map<std::string, std::uint64_t> capture_times;  // keyed by the path text as given
  std::uint64_t streaming_threshold = kScenarioStreamingThreshold;
};

// Fails as a whole only for a patient id that is no UUID (ValidationError "Invalid patient
// id"), the scenario lookup's error, or IoError when the patient's folders cannot be made.
// `next_position` is `start_position` plus every file given: a failed file uses up its slot
// too, so a following batch never takes a position twice.
records::ScenarioImportResult run_scenario_import(const ScenarioImportRequest& request,
                                                  const ScenarioSteps& steps);

}  // namespace keldrin::import
