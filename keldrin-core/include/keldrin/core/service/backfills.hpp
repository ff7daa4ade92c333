#pragma once
// Background upkeep of a vault's derived picture files, run beside the local service of the
// desktop program (never by the MCP server):
//  - the preview walk makes the screen-fitted previews still owed (preview_state 0), one
//    document at a time in small batches, pass after pass;
//  - the thumbnail backfill job, queued once per start, runs the orientation sweep: a stored
//    picture's pixels are the truth about its orientation, so an EXIF turn is neutralised in
//    the stored original and the thumbnail rebuilt from the raw pixels.
// Both skip a document whose image edit is in flight and record results only with a
// compare-and-set on the edit generation they sampled, so an edit that began meanwhile wins.
//
// Thread safety: every function may run on any thread; the tasks of BackfillTasks run on
// threads of their own. Picture work is blocking and runs on the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::db {
class Pool;
}
namespace keldrin::jobs {
class JobSystem;
}
namespace keldrin::util {
class ShutdownSignal;
}

namespace keldrin::service {

class LocalService;

struct BackfillTimings {
  // After start-up, so the first minutes of work at the desk are not slowed by the walk.
  std::chrono::milliseconds start_delay{15'000};
  // Between two batches of the preview walk, and between two of its passes.
  std::chrono::milliseconds batch_pause{50};
  std::chrono::milliseconds pass_pause{600'000};
  // After each picture of the orientation sweep.
  std::chrono::milliseconds picture_pause{25};
};

// Rows per query of the preview walk: no pass holds more than this many in memory.
inline constexpr std::int64_t kPreviewBatchRows = 32;
// The fixed key of the backfill job: one job row serves every start of the program.
inline constexpr std::string_view kThumbnailBackfillKey = "thumb-backfill";

struct PreviewPassCounters {
  std::uint64_t visited = 0;
  std::uint64_t generated = 0;
  std::uint64_t not_needed = 0;
  std::uint64_t failed = 0;
};

struct ExifBackfillCounters {
  std::uint64_t regenerated = 0;
  std::uint64_t already_upright = 0;
  std::uint64_t unfixable = 0;
  std::uint64_t failed = 0;
};

// The guarded write of a document's preview_state: only from pending (0) and only while the
// edit generation is still `expected_generation`. True when exactly one row changed.
// Throws DatabaseError.
bool set_preview_state(db::Pool& pool, std::string_view document_id, std::int64_t state,
                       std::int64_t expected_generation);

// Creates the data folder, its `db` and its `patients` folder (existing ones are fine).
// Throws IoError with the system's text.
void ensure_vault_folders(const std::filesystem::path& data_root);

// Queues the thumbnail backfill job under kThumbnailBackfillKey: a job still queued or running
// from before is reused, a finished one is queued again. Never throws: a failure is logged.
void queue_thumbnail_backfill(jobs::JobSystem& system);

// One pass of the preview walk over every pending row, pausing `batch_pause` after each batch
// (an interrupted pause ends the pass early). Never throws.
PreviewPassCounters run_preview_pass(const LocalService& service,
                                     std::chrono::milliseconds batch_pause,
                                     const util::ShutdownSignal& stop);

// One pass of the orientation sweep over documents, then the library. Never throws.
ExifBackfillCounters run_thumbnail_exif_backfill(const LocalService& service,
                                                 std::chrono::milliseconds picture_pause);

// Removes patients/<patient_id>/thumbnails/<old name> when `changed`, an old name is given and
// it differs from the new one; unsafe names are never used as paths. Never throws.
void remove_superseded_thumbnail(const LocalService& service, bool changed,
                                 std::string_view patient_id,
                                 const std::optional<std::string>& old_name,
                                 const std::optional<std::string>& new_name);

// The background work of a started desktop program: attaches the service to its job system as
// the body of the backfill job (registering the thumbnail job kind when nothing has), starts
// the job runner, then, after the start delay, queues the backfill job once and walks the
// pending previews until `stop` is set. Stopping (or destroying the handle) ends both tasks at
// their next wait and joins them.
class BackfillTasks {
 public:
  static std::unique_ptr<BackfillTasks> start(const std::shared_ptr<const LocalService>& service,
                                              const BackfillTimings& timings,
                                              const util::ShutdownSignal& stop);
  ~BackfillTasks();
  BackfillTasks(const BackfillTasks&) = delete;
  BackfillTasks& operator=(const BackfillTasks&) = delete;

  // Ends the tasks at their next wait and waits for them.
  void stop_and_join();

 private:
  struct State;
  explicit BackfillTasks(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace keldrin::service
