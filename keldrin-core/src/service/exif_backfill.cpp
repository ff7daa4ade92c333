// The orientation sweep over stored pictures that the thumbnail backfill job runs once per
// start: every document and library row whose thumbnail still owes the orientation check
// (thumb_pipeline <> 1) is probed, healed where needed and marked checked.

#include <spdlog/spdlog.h>

#include <filesystem>
#include <thread>
#include <variant>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/image_edit.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/service/backfills.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "service/backfill_steps.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPromoteUnchecked =
    "UPDATE documents SET thumb_pipeline = 1 WHERE id = ? AND thumb_pipeline = 0 AND "
    "edit_generation = ?";
constexpr std::string_view kClearRebuild =
    "UPDATE documents SET thumbnail_filename = NULL, thumb_pipeline = 1, updated_at = ? "
    "WHERE id = ? AND thumb_pipeline = 2 AND edit_generation = ?";

struct DocumentCandidate {
  std::string id;
  std::string patient_id;
  std::string stored_filename;
  std::int64_t thumb_pipeline = 0;
  std::int64_t edit_generation = 0;
  std::optional<std::string> thumbnail_filename;
};

struct LibraryCandidate {
  std::string id;
  std::string stored_filename;
  std::optional<std::string> thumbnail_filename;
  std::string content_hash;
};

bool is_picture(const std::string& stored_filename) {
  const std::size_t dot = stored_filename.rfind('.');
  if (dot == std::string::npos) return false;
  return jobs::is_image_extension(std::string_view(stored_filename).substr(dot + 1));
}

std::string now_text(const LocalService& service) {
  return util::format_utc_millis(service.clock()());
}

std::int64_t execute(const LocalService& service, std::string_view sql, const auto&... args) {
  db::Connection connection = service.pool().acquire();
  return connection.execute(sql, args...);
}

// The probe on a worker; a probe that throws (it should not) counts as a passing failure.
import::HealOutcome probe(const fs::path& original, const fs::path& thumbnails,
                          const std::string& stored, const storage::FileKeySet* keys){
    try {return import::heal_thumbnail_orientation(original, thumbnails, stored, keys);
}  // namespace
catch (const std::exception& error) {
  return import::HealFailed{std::string("backfill task join failed: ") + error.what()};
}
}  // namespace keldrin::service

class Sweep {
 public:
  Sweep(const LocalService& service, std::chrono::milliseconds pause)
      : service_(service), pause_(pause) {}

  bool documents();
  bool library();
  const ExifBackfillCounters& counters() const { return counters_; }

 private:
  void document(const DocumentCandidate& candidate);
  void document_picture(const DocumentCandidate& candidate);
  void promote_document(const std::string& id, std::int64_t generation, bool rebuild,
                        const std::optional<std::string>& old_thumbnail,
                        const std::string& patient_id);
  // The Unfixable write (and that of a failed heal): a thumbnail to rebuild becomes the
  // placeholder; any other row is only promoted.
  void settle_unfixable(const std::string& id, std::int64_t generation, bool rebuild,
                        const std::optional<std::string>& old_thumbnail,
                        const std::string& patient_id);
  void finalize(const std::string& id, std::int64_t generation, const std::string& name,
                const std::optional<std::string>& old_thumbnail, const std::string& patient_id,
                std::string_view commit_failure);
  void library_picture(const LibraryCandidate& candidate);
  bool hash_safe_write(const std::string& id, std::string_view with_hash,
                       std::string_view without_hash, const std::string& hash,
                       const std::optional<std::string>& thumbnail, std::string_view collision);
  const storage::FileKeySet* keys();
  // The thumbnail made again from the stored pixels, with the fingerprint of the original as
  // read after it; nullopt when it could not be made.
  std::optional<import::DocumentThumbnail> rebuild_thumbnail(const fs::path& original,
                                                             const fs::path& thumbnails,
                                                             const std::string& stored);

  const LocalService& service_;
  std::chrono::milliseconds pause_;
  ExifBackfillCounters counters_;
};

const storage::FileKeySet* Sweep::keys() { return service_.require_file_keys(); }

std::optional<import::DocumentThumbnail> Sweep::rebuild_thumbnail(const fs::path& original,
                                                                  const fs::path& thumbnails,
                                                                  const std::string& stored) {
  try {
    return import::backfill_document_thumbnail({original, thumbnails, stored, keys()});
  } catch (const AppError&) {
    return std::nullopt;  // the callers log the failed heal in their own words
  }
}

bool Sweep::documents() {
  std::vector<DocumentCandidate> candidates;
  try {
    db::Connection connection = service_.pool().acquire();
    db::Statement statement = connection.prepare(
        "SELECT id, patient_id, stored_filename, thumb_pipeline, edit_generation, "
        "thumbnail_filename FROM documents WHERE thumb_pipeline <> 1");
    while (statement.step()) {
      candidates.push_back({statement.column<std::string>(0), statement.column<std::string>(1),
                            statement.column<std::string>(2), statement.column<std::int64_t>(3),
                            statement.column<std::int64_t>(4),
                            statement.column<std::optional<std::string>>(5)});
    }
  } catch (const AppError& error) {
    backfill_logger()->warn("thumbnail EXIF backfill: candidate query failed: {}", error.what());
    return false;
  }
  for (const auto& candidate : candidates) document(candidate);
  return true;
}

void Sweep::document(const DocumentCandidate& candidate) {
  // A patient id that could leave its folder is never used as a path: the row is treated as
  // a file that is not a picture.
  if (is_picture(candidate.stored_filename) &&
      !util::has_path_separator_chars(candidate.patient_id) &&
      !util::has_path_separator_chars(candidate.stored_filename)) {
    document_picture(candidate);
    return;
  }
  const std::string now = now_text(service_);
  try {
    if (candidate.thumb_pipeline == 2) {
      const bool changed =
          execute(service_,
                  "UPDATE documents SET thumbnail_filename = NULL, thumb_pipeline = 1, "
                  "updated_at = ? WHERE id = ? AND thumb_pipeline <> 1 AND edit_generation = ? "
                  "AND (edit_lease_until IS NULL OR edit_lease_until <= ?)",
                  now, candidate.id, candidate.edit_generation, now) == 1;
      remove_superseded_thumbnail(service_, changed, candidate.patient_id,
                                  candidate.thumbnail_filename, std::nullopt);
    } else {
      (void)execute(service_,
                    "UPDATE documents SET thumb_pipeline = 1 WHERE id = ? AND edit_generation = ? "
                    "AND (edit_lease_until IS NULL OR edit_lease_until <= ?)",
                    candidate.id, candidate.edit_generation, now);
    }
  } catch (const AppError& error) {
    backfill_logger()->warn("thumbnail EXIF backfill: promote failed for {}: {}", candidate.id,
                            error.what());
  }
}

void Sweep::document_picture(const DocumentCandidate& candidate) {
  const util::KeyedMutexGuard guard = util::KeyedMutex::lock(service_.image_locks(), candidate.id);
  std::int64_t pipeline = 0;
  std::optional<std::string> old_thumbnail;
  std::int64_t generation = 0;
  std::optional<std::string> lease;
  try {
    db::Connection connection = service_.pool().acquire();
    db::Statement statement = connection.prepare(
        "SELECT thumb_pipeline, thumbnail_filename, edit_generation, edit_lease_until FROM "
        "documents WHERE id = ?");
    statement.bind_all(candidate.id);
    if (!statement.step()) return;
    pipeline = statement.column<std::int64_t>(0);
    old_thumbnail = statement.column<std::optional<std::string>>(1);
    generation = statement.column<std::int64_t>(2);
    lease = statement.column<std::optional<std::string>>(3);
  } catch (const AppError& error) {
    backfill_logger()->warn("thumbnail EXIF backfill: re-check failed for {}: {}", candidate.id,
                            error.what());
    ++counters_.failed;
    return;
  }
  if (edit_lease_in_force(lease, service_.clock())) {
    backfill_logger()->debug(
        "thumbnail EXIF backfill: {} has an edit in flight; leaving it to the writer that owns it",
        candidate.id);
    return;
  }
  if (pipeline != 0 && pipeline != 2) return;
  const bool rebuild = pipeline == 2;

  const fs::path folder = service_.data_root() / "patients" / candidate.patient_id;
  const fs::path original = folder / "originals" / candidate.stored_filename;
  const fs::path thumbnails = folder / "thumbnails";
  import::HealOutcome answer;
  try {
    answer = probe(original, thumbnails, candidate.stored_filename, keys());
  } catch (const AppError& error) {
    answer = import::HealFailed{error.what()};
  }

  if (const auto* healed = std::get_if<import::HealHealed>(&answer)) {
    finalize(candidate.id, generation, healed->thumbnail_file_name, old_thumbnail,
             candidate.patient_id, "thumbnail EXIF backfill: DB commit failed for {}: {}");
  } else if (const auto* upright = std::get_if<import::HealUnchanged>(&answer)) {
    if (old_thumbnail && !rebuild) {
      ++counters_.already_upright;
      promote_document(candidate.id, generation, false, old_thumbnail, candidate.patient_id);
    } else {
      const std::optional<import::DocumentThumbnail> heal =
          rebuild_thumbnail(original, thumbnails, candidate.stored_filename);
      if (!heal) {
        backfill_logger()->warn(
            "thumbnail EXIF backfill: thumbnail heal failed for {}; promoting with the "
            "placeholder",
            candidate.id);
        ++counters_.already_upright;
        settle_unfixable(candidate.id, generation, rebuild, old_thumbnail, candidate.patient_id);
      } else if (heal->content_sha256 != upright->digest) {
        backfill_logger()->warn(
            "thumbnail EXIF backfill: {} was edited by another process while its thumbnail was "
            "being healed; leaving it for the next boot rather than publishing a stale preview",
            candidate.id);
        ++counters_.failed;
      } else {
        finalize(candidate.id, generation, heal->thumbnail_file_name, old_thumbnail,
                 candidate.patient_id,
                 "thumbnail EXIF backfill: thumbnail heal commit failed for {}: {}; will retry "
                 "next boot");
      }
    }
  } else if (const auto* skipped = std::get_if<import::HealSkipped>(&answer)) {
    backfill_logger()->warn(
        "thumbnail EXIF backfill: {} can never be checked ({}); promoting so it is not retried",
        candidate.id, skipped->error);
    ++counters_.unfixable;
    settle_unfixable(candidate.id, generation, rebuild, old_thumbnail, candidate.patient_id);
  } else {
    backfill_logger()->warn("thumbnail EXIF backfill: {} failed: {}", candidate.id,
                            std::get<import::HealFailed>(answer).error);
    ++counters_.failed;
  }
  std::this_thread::sleep_for(pause_);
}

void Sweep::promote_document(const std::string& id, std::int64_t generation, bool /*rebuild*/,
                             const std::optional<std::string>& /*old_thumbnail*/,
                             const std::string& /*patient_id*/) {
  try {
    (void)execute(service_, kPromoteUnchecked, id, generation);
  } catch (const AppError& error) {
    backfill_logger()->warn("thumbnail EXIF backfill: promote failed for {}: {}", id, error.what());
  }
}

void Sweep::settle_unfixable(const std::string& id, std::int64_t generation, bool rebuild,
                             const std::optional<std::string>& old_thumbnail,
                             const std::string& patient_id) {
  if (!rebuild) {
    promote_document(id, generation, false, old_thumbnail, patient_id);
    return;
  }
  try {
    const bool changed = execute(service_, kClearRebuild, now_text(service_), id, generation) == 1;
    remove_superseded_thumbnail(service_, changed, patient_id, old_thumbnail, std::nullopt);
  } catch (const AppError& error) {
    backfill_logger()->warn("thumbnail EXIF backfill: promote failed for {}: {}", id, error.what());
  }
}

void Sweep::finalize(const std::string& id, std::int64_t generation, const std::string& name,
                     const std::optional<std::string>& old_thumbnail, const std::string& patient_id,
                     std::string_view commit_failure) {
  bool claimed = false;
  try {
    claimed = import::finalize_image_edit(service_.pool(), id, name, generation, std::nullopt,
                                          service_.clock());
  } catch (const AppError& error) {
    backfill_logger()->warn(fmt::runtime(commit_failure), id, error.what());
    ++counters_.failed;
    return;
  }
  if (claimed) {
    backfill_logger()->warn(
        "thumbnail EXIF backfill: {} was claimed by an edit mid-heal; not publishing this heal's "
        "thumbnail",
        id);
    ++counters_.failed;
    return;
  }
  ++counters_.regenerated;
  remove_superseded_thumbnail(service_, true, patient_id, old_thumbnail, name);
}

bool Sweep::library() {
  std::vector<LibraryCandidate> candidates;
  try {
    db::Connection connection = service_.pool().acquire();
    db::Statement statement = connection.prepare(
        "SELECT id, stored_filename, thumbnail_filename, content_hash FROM library_documents "
        "WHERE thumb_pipeline <> 1");
    while (statement.step()) {
      candidates.push_back({statement.column<std::string>(0), statement.column<std::string>(1),
                            statement.column<std::optional<std::string>>(2),
                            statement.column<std::string>(3)});
    }
  } catch (const AppError& error) {
    backfill_logger()->warn("thumbnail EXIF backfill: library candidate query failed: {}",
                            error.what());
    return false;
  }
  for (const auto& candidate : candidates) {
    if (!is_picture(candidate.stored_filename) ||
        util::has_path_separator_chars(candidate.stored_filename)) {
      try {
        (void)execute(service_, "UPDATE library_documents SET thumb_pipeline = 1 WHERE id = ?",
                      candidate.id);
      } catch (const AppError& error) {
        backfill_logger()->warn("thumbnail EXIF backfill: library promote failed for {}: {}",
                                candidate.id, error.what());
      }
      continue;
    }
    library_picture(candidate);
    std::this_thread::sleep_for(pause_);
  }
  return true;
}

// Runs `with_hash` (thumbnail?, now, hash, id); when the new hash collides with another row's
// (a true content twin), logs `collision` and runs `without_hash` (thumbnail?, now, id).
bool Sweep::hash_safe_write(const std::string& id, std::string_view with_hash,
                            std::string_view without_hash, const std::string& hash,
                            const std::optional<std::string>& thumbnail,
                            std::string_view collision) {
  const std::string now = now_text(service_);
  try {
    if (thumbnail) {
      (void)execute(service_, with_hash, *thumbnail, now, hash, id);
    } else {
      (void)execute(service_, with_hash, now, hash, id);
    }
    return true;
  } catch (const AppError& error) {
    if (!db::is_unique_violation(error)) throw;
  }
  backfill_logger()->warn(fmt::runtime(collision), id);
  if (thumbnail) {
    (void)execute(service_, without_hash, *thumbnail, now, id);
  } else {
    (void)execute(service_, without_hash, now, id);
  }
  return true;
}

void Sweep::library_picture(const LibraryCandidate& candidate) {
  const fs::path library = service_.data_root() / "library";
  const fs::path original = library / "originals" / candidate.stored_filename;
  const fs::path thumbnails = library / "thumbnails";
  import::HealOutcome answer;
  try {
    answer = probe(original, thumbnails, candidate.stored_filename, keys());
  } catch (const AppError& error) {
    answer = import::HealFailed{error.what()};
  }
  const std::string& id = candidate.id;
  constexpr std::string_view kWithThumbAndHash =
      "UPDATE library_documents SET thumbnail_filename = ?, thumb_pipeline = 1, updated_at = ?, "
      "content_hash = ? WHERE id = ?";
  constexpr std::string_view kWithThumb =
      "UPDATE library_documents SET thumbnail_filename = ?, thumb_pipeline = 1, updated_at = ? "
      "WHERE id = ?";
  constexpr std::string_view kPromote =
      "UPDATE library_documents SET thumb_pipeline = 1 WHERE id = ?";

  // The write of an upright picture that has a thumbnail (or whose heal failed): a stored
  // hash that no longer matches the plaintext is repaired as a cache-bust.
  const auto repair_or_promote = [&](const std::string& fingerprint) {
    if (fingerprint != candidate.content_hash) {
      try {
        hash_safe_write(
            id,
            "UPDATE library_documents SET thumb_pipeline = 1, updated_at = ?, content_hash = ? "
            "WHERE id = ?",
            "UPDATE library_documents SET thumb_pipeline = 1, updated_at = ? WHERE id = ?",
            fingerprint, std::nullopt,
            "thumbnail EXIF backfill: library {}'s repaired hash collides with an existing "
            "content_hash (a true content twin); committing the cache-bust without it");
        ++counters_.already_upright;
      } catch (const AppError& error) {
        backfill_logger()->warn(
            "thumbnail EXIF backfill: library remnant repair failed for {}: {}; will retry next "
            "boot",
            id, error.what());
        ++counters_.failed;
      }
      return;
    }
    try {
      (void)execute(service_, kPromote, id);
      ++counters_.already_upright;
    } catch (const AppError& error) {
      backfill_logger()->warn("thumbnail EXIF backfill: library promote failed for {}: {}", id,
                              error.what());
      ++counters_.failed;
    }
  };

  if (const auto* healed = std::get_if<import::HealHealed>(&answer)) {
    try {
      if (healed->new_digest) {
        hash_safe_write(id, kWithThumbAndHash, kWithThumb, *healed->new_digest,
                        healed->thumbnail_file_name,
                        "thumbnail EXIF backfill: library {}'s neutralized bytes collide with an "
                        "existing content_hash (a true content twin); committing without the hash "
                        "change");
      } else {
        (void)execute(service_, kWithThumb, healed->thumbnail_file_name, now_text(service_), id);
      }
      ++counters_.regenerated;
    } catch (const AppError& error) {
      backfill_logger()->warn("thumbnail EXIF backfill: library DB commit failed for {}: {}", id,
                              error.what());
      ++counters_.failed;
    }
  } else if (const auto* upright = std::get_if<import::HealUnchanged>(&answer)) {
    if (candidate.thumbnail_filename) {
      repair_or_promote(upright->digest);
      return;
    }
    const std::optional<import::DocumentThumbnail> heal =
        rebuild_thumbnail(original, thumbnails, candidate.stored_filename);
    if (!heal) {
      backfill_logger()->warn(
          "thumbnail EXIF backfill: library thumbnail heal failed for {}; promoting with the "
          "placeholder",
          id);
      repair_or_promote(upright->digest);
      return;
    }
    try {
      if (heal->content_sha256 != candidate.content_hash) {
        hash_safe_write(id, kWithThumbAndHash, kWithThumb, heal->content_sha256,
                        heal->thumbnail_file_name,
                        "thumbnail EXIF backfill: library {}'s repaired hash collides with an "
                        "existing content_hash (a true content twin); committing the heal "
                        "without it");
      } else {
        (void)execute(service_, kWithThumb, heal->thumbnail_file_name, now_text(service_), id);
      }
      ++counters_.regenerated;
    } catch (const AppError& error) {
      backfill_logger()->warn(
          "thumbnail EXIF backfill: library thumbnail heal commit failed for {}: {}; will retry "
          "next boot",
          id, error.what());
      ++counters_.failed;
    }
  } else if (const auto* skipped = std::get_if<import::HealSkipped>(&answer)) {
    backfill_logger()->warn(
        "thumbnail EXIF backfill: library {} can never be checked ({}); promoting so it is not "
        "retried",
        id, skipped->error);
    ++counters_.unfixable;
    try {
      (void)execute(service_, kPromote, id);
    } catch (const AppError& error) {
      backfill_logger()->warn("thumbnail EXIF backfill: library promote failed for {}: {}", id,
                              error.what());
    }
  } else {
    backfill_logger()->warn("thumbnail EXIF backfill: library {} failed: {}", id,
                            std::get<import::HealFailed>(answer).error);
    ++counters_.failed;
  }
}

}  // namespace

void remove_superseded_thumbnail(const LocalService& service, bool changed,
                                 std::string_view patient_id,
                                 const std::optional<std::string>& old_name,
                                 const std::optional<std::string>& new_name) {
  if (!changed || !old_name) return;
  if (new_name && *new_name == *old_name) return;
  if (util::has_path_separator_chars(patient_id) || util::has_path_separator_chars(*old_name)) {
    return;
  }
  std::error_code ignored;
  fs::remove(service.data_root() / "patients" / std::string(patient_id) / "thumbnails" / *old_name,
             ignored);
}

ExifBackfillCounters run_thumbnail_exif_backfill(const LocalService& service,
                                                 std::chrono::milliseconds picture_pause) {
  Sweep sweep(service, picture_pause);
  if (!sweep.documents() || !sweep.library()) return sweep.counters();
  const ExifBackfillCounters& c = sweep.counters();
  if (c.regenerated + c.already_upright + c.unfixable + c.failed != 0) {
    backfill_logger()->info(
        "thumbnail EXIF backfill: {} regenerated, {} already upright, {} unfixable (promoted), {} "
        "failed (will retry at next launch)",
        c.regenerated, c.already_upright, c.unfixable, c.failed);
  }
  return c;
}

}  // namespace keldrin::service
