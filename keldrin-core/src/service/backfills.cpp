#include "keldrin/core/service/backfills.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <variant>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/document_preview.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/import_completion.hpp"
#include "keldrin/core/jobs/job_runner.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/jobs/thumbnail.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "service/backfill_steps.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPendingRowsSql =
    "SELECT rowid, id, patient_id, stored_filename, file_type FROM documents "
    "WHERE preview_state = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3";

struct PendingRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string patient_id;
  std::string stored_filename;
  std::string file_type;
};

// What making one preview came to. Unavailable: no preview can ever be made (too large,
// undecryptable, undecodable), so the row is settled; Failed: worth another pass.
struct PreviewDone {
  std::optional<std::string> name;
};
struct PreviewUnavailable {
  std::string reason;
};
struct PreviewFailed {
  std::string reason;
};
using PreviewOutcome = std::variant<PreviewDone, PreviewUnavailable, PreviewFailed>;

PreviewOutcome make_preview(const fs::path& original, const fs::path& previews,
                            const std::string& stored_filename, const storage::FileKeySet* keys) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(original, ec);
  if (ec) return PreviewFailed{"Failed to stat original: " + ec.message()};
  if (size > import::kMaxStoredImageBytes) {
    return PreviewUnavailable{"Original exceeds the decode cap"};
  }
  std::vector<std::uint8_t> plaintext;
  try {
    plaintext = storage::read_stored_file(original, keys);
  } catch (const AppError& error) {
    if (error.kind() == ErrorKind::CryptoError) return PreviewUnavailable{error.what()};
    return PreviewFailed{error.what()};
  }
  import::Image image;
  try {
    image = import::decode_image_bytes(plaintext);
  } catch (const AppError& error) {
    return PreviewUnavailable{error.what()};
  }
  plaintext = {};
  try {
    return PreviewDone{import::write_document_preview(image, previews, stored_filename, keys)};
  } catch (const AppError& error) {
    return PreviewFailed{error.what()};
  }
}

struct RowState {
  std::int64_t preview_state = 0;
  std::int64_t edit_generation = 0;
  std::optional<std::string> edit_lease_until;
};

std::optional<RowState> reread_preview_row(db::Pool& pool, const std::string& id) {
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(
      "SELECT preview_state, edit_generation, edit_lease_until FROM documents WHERE id = ?");
  statement.bind_all(id);
  if (!statement.step()) return std::nullopt;
  return RowState{statement.column<std::int64_t>(0), statement.column<std::int64_t>(1),
                  statement.column<std::optional<std::string>>(2)};
}

void handle_pending_row(const LocalService& service, const PendingRow& row,
                        PreviewPassCounters& counters) {
  // Ids and names come from rows another program may have written: a path is built only
  // from text that stays inside its folder.
  if (util::has_path_separator_chars(row.patient_id) ||
      util::has_path_separator_chars(row.stored_filename)) {
    return;
  }
  const util::KeyedMutexGuard guard = util::KeyedMutex::lock(service.image_locks(), row.id);
  std::optional<RowState> state;
  try {
    state = reread_preview_row(service.pool(), row.id);
  } catch (const AppError&) {
    return;
  }
  if (!state || state->preview_state != 0) return;
  if (edit_lease_in_force(state->edit_lease_until, service.clock())) return;

  const auto record = [&](std::int64_t new_state) {
    try {
      return set_preview_state(service.pool(), row.id, new_state, state->edit_generation);
    } catch (const AppError&) {
      return false;  // the row stays pending for the next pass
    }
  };
  if (!jobs::is_image_extension(row.file_type)) {
    if (record(2)) ++counters.not_needed;
    return;
  }
  const storage::FileKeySet* keys = nullptr;
  try {
    keys = service.require_file_keys();
  } catch (const AppError& error) {
    backfill_logger()->warn("preview backfill: {} will be retried ({})", row.stored_filename,
                            error.what());
    ++counters.failed;
    return;
  }
  const fs::path folder = service.data_root() / "patients" / row.patient_id;
  const PreviewOutcome outcome = make_preview(folder / "originals" / row.stored_filename,
                                              folder / "previews", row.stored_filename, keys);
  if (const auto* done = std::get_if<PreviewDone>(&outcome)) {
    if (done->name) {
      if (record(1)) ++counters.generated;
    } else if (record(2)) {
      ++counters.not_needed;
    }
  } else if (const auto* unavailable = std::get_if<PreviewUnavailable>(&outcome)) {
    backfill_logger()->debug("preview backfill: {} has no preview ({})", row.stored_filename,
                             unavailable->reason);
    ++counters.failed;
    (void)record(2);
  } else {
    backfill_logger()->warn("preview backfill: {} will be retried ({})", row.stored_filename,
                            std::get<PreviewFailed>(outcome).reason);
    ++counters.failed;
  }
}

// The picture work of the generate_thumbnail job: one decode of the original for both the
// thumbnail and the preview.
jobs::ThumbnailPictures render_pictures(const fs::path& original, const fs::path& thumbnails,
                                        const fs::path& previews, const std::string& stored,
                                        const storage::FileKeySet* keys) {
  const import::Image image = import::load_image_for_thumbnail(original, keys);
  std::error_code ignored;
  fs::create_directories(thumbnails, ignored);
  jobs::ThumbnailPictures pictures;
  pictures.thumbnail_filename = import::write_thumbnail(image, thumbnails, stored, keys);
  try {
    const auto preview = import::write_document_preview(image, previews, stored, keys);
    if (preview) {
      pictures.preview = *preview;
    } else {
      pictures.preview = jobs::NoPreviewNeeded{};
    }
  } catch (const AppError& error) {
    pictures.preview = error;
  }
  return pictures;
}

// The service as the job system's backfill body; holds it weakly, so a job that runs after
// the service is gone does nothing.
class ServiceBackfill final : public jobs::BackfillService {
 public:
  ServiceBackfill(std::weak_ptr<const LocalService> service, std::chrono::milliseconds pause)
      : service_(std::move(service)), pause_(pause) {}
  void backfill_thumbnails() override {
    if (const auto service = service_.lock()) (void)run_thumbnail_exif_backfill(*service, pause_);
  }

 private:
  std::weak_ptr<const LocalService> service_;
  std::chrono::milliseconds pause_;
};

}  // namespace

const std::shared_ptr<spdlog::logger>& backfill_logger() {
  static const auto instance = util::get_logger("keldrin_core::service::backfill");
  return instance;
}

bool edit_lease_in_force(const std::optional<std::string>& lease, const util::Clock& clock) {
  if (!lease) return false;
  const std::string now = util::format_utc_millis(clock());
  if (*lease > now) return true;
  // A lease that does not read as a time cannot be proven over: the edit keeps the row.
  return !util::parse_utc_millis(*lease).has_value();
}

bool set_preview_state(db::Pool& pool, std::string_view document_id, std::int64_t state,
                       std::int64_t expected_generation) {
  db::Connection connection = pool.acquire();
  return connection.execute(
             "UPDATE documents SET preview_state = ?1 WHERE id = ?2 AND preview_state = ?3 AND "
             "edit_generation = ?4",
             state, document_id, std::int64_t{0}, expected_generation) == 1;
}

void ensure_vault_folders(const fs::path& data_root) {
  for (const fs::path& folder : {data_root, data_root / "db", data_root / "patients"}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw AppError::io(ec.message());
  }
}

void queue_thumbnail_backfill(jobs::JobSystem& system) {
  try {
    jobs::NewJob job;
    job.kind = jobs::JobKind::GenerateThumbnail;
    job.payload = jobs::thumbnail_job_payload_to_json({std::nullopt, true});
    job.max_attempts = 1;
    job.idempotency_key = std::string(kThumbnailBackfillKey);
    job.revive = jobs::RevivePolicy::IfFinished;
    (void)jobs::enqueue_job(system, job);
  } catch (const AppError& error) {
    backfill_logger()->warn("the thumbnail backfill could not be queued class={}",
                            app_error_kind(error));
  }
}

PreviewPassCounters run_preview_pass(const LocalService& service,
                                     std::chrono::milliseconds batch_pause,
                                     const util::ShutdownSignal& stop) {
  PreviewPassCounters counters;
  std::int64_t after = 0;
  for (;;) {
    std::vector<PendingRow> batch;
    try {
      db::Connection connection = service.pool().acquire();
      db::Statement statement = connection.prepare(kPendingRowsSql);
      statement.bind_all(std::int64_t{0}, after, kPreviewBatchRows);
      while (statement.step()) {
        batch.push_back({statement.column<std::int64_t>(0), statement.column<std::string>(1),
                         statement.column<std::string>(2), statement.column<std::string>(3),
                         statement.column<std::string>(4)});
      }
    } catch (const AppError& error) {
      backfill_logger()->warn("preview backfill: could not list pending rows: {}", error.what());
      break;
    }
    if (batch.empty()) break;
    for (const PendingRow& row : batch) {
      after = row.rowid;
      ++counters.visited;
      handle_pending_row(service, row, counters);
    }
    if (stop.wait_for(batch_pause)) break;
  }
  if (counters.visited != 0) {
    backfill_logger()->info("preview backfill: visited {}, generated {}, not needed {}, failed {}",
                            counters.visited, counters.generated, counters.not_needed,
                            counters.failed);
  }
  return counters;
}

// ---- The tasks ------------------------------------------------------------------------------

struct BackfillTasks::State {
  util::ShutdownSignal own_stop;
  const util::ShutdownSignal* process_stop = nullptr;
  std::shared_ptr<jobs::BackfillService> backfill;
  std::vector<std::thread> threads;

  bool stopped() const { return own_stop.stop_requested() || process_stop->stop_requested(); }
  // Waits in short slices so that either signal ends the wait soon.
  bool pause(std::chrono::milliseconds duration) const {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!stopped()) {
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      (void)own_stop.wait_for(
          std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
    return true;
  }
};

std::unique_ptr<BackfillTasks> BackfillTasks::start(
    const std::shared_ptr<const LocalService>& service, const BackfillTimings& timings,
    const util::ShutdownSignal& stop) {
  auto state = std::make_shared<State>();
  state->process_stop = &stop;
  jobs::JobSystem& system = *service->jobs();
  if (!system.handler_for_kind(jobs::JobKind::GenerateThumbnail)) {
    system.register_handler(jobs::JobKind::GenerateThumbnail,
                            std::make_shared<jobs::ThumbnailJobHandler>(&render_pictures));
  }
  state->backfill = std::make_shared<ServiceBackfill>(service, timings.picture_pause);
  system.attach_backfill_service(state->backfill);
  (void)jobs::start_job_runner(service->jobs(), 2);

  std::weak_ptr<jobs::JobSystem> weak_jobs = service->jobs();
  state->threads.emplace_back([state_ptr = state.get(), weak_jobs, timings] {
    if (state_ptr->pause(timings.start_delay)) return;
    if (const auto jobs = weak_jobs.lock()) queue_thumbnail_backfill(*jobs);
  });
  std::weak_ptr<const LocalService> weak_service = service;
  state->threads.emplace_back([state_ptr = state.get(), weak_service, timings] {
    if (state_ptr->pause(timings.start_delay)) return;
    while (!state_ptr->stopped()) {
      {
        const auto service = weak_service.lock();
        if (!service) return;
        (void)run_preview_pass(*service, timings.batch_pause, state_ptr->own_stop);
      }
      if (state_ptr->pause(timings.pass_pause)) return;
    }
  });
  return std::unique_ptr<BackfillTasks>(new BackfillTasks(std::move(state)));
}

BackfillTasks::BackfillTasks(std::shared_ptr<State> state) : state_(std::move(state)) {}

BackfillTasks::~BackfillTasks() { stop_and_join(); }

void BackfillTasks::stop_and_join() {
  state_->own_stop.request_stop();
  for (auto& thread : state_->threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace keldrin::service
