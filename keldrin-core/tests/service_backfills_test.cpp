// The background upkeep of derived picture files on a real encrypted vault: the preview walk,
// the guarded preview-state write, the backfill job's queueing and the orientation sweep.

#include "keldrin/core/service/backfills.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "import_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/library_documents.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/jobs/import_completion.hpp"
#include "keldrin/core/jobs/job_repository.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "service_vault.hpp"
#include "wait.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using import::testing::Bytes;
using import::testing::jpeg_with_orientation;
using import::testing::pattern_image;
using namespace std::chrono_literals;

Bytes png_of(std::uint32_t w, std::uint32_t h) {
  return import::encode_image(pattern_image(w, h, 3), import::ImageFormat::Png, 90);
}

class Backfills : public ::testing::Test {
 protected:
  db::Pool& pool() { return *vault_.vault().pool(); }
  LocalService& service() { return vault_.service(); }

  records::Document add(const std::string& stored, const Bytes& bytes,
                        std::optional<std::string> thumbnail = std::nullopt) {
    return testing::store_document(vault_, patient_.id, stored, bytes, std::move(thumbnail));
  }
  void set(const std::string& id, const std::string& assignments) {
    db::Connection connection = pool().acquire();
    connection.execute("UPDATE documents SET " + assignments + " WHERE id = ?", id);
  }
  std::int64_t column(const std::string& id, const std::string& name) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::int64_t>("SELECT " + name + " FROM documents WHERE id = ?",
                                              id);
  }
  std::optional<std::string> text(const std::string& id, const std::string& name) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::optional<std::string>>(
        "SELECT " + name + " FROM documents WHERE id = ?", id);
  }
  fs::path folder() const { return vault_.data_folder() / "patients" / patient_.id; }

  testing::ServiceVault vault_;
  records::Patient patient_ = testing::make_patient(vault_.service());
  util::ShutdownSignal stop_;
};

TEST_F(Backfills, PreviewPassSettlesEachKindOfPendingRow) {
  struct Case {
    const char* stored;
    Bytes bytes;
    const char* lease;  // edit_lease_until relative marker
    std::int64_t expected_state;
  };
  const std::string future = util::format_utc_millis(vault_.clock().now() + 10min);
  const std::string past = util::format_utc_millis(vault_.clock().now() - 10min);
  const Case cases[] = {
      {"big.JPG", jpeg_with_orientation(pattern_image(1700, 20, 3), 1), nullptr, 1},
      {"small.jpg", jpeg_with_orientation(pattern_image(100, 50, 3), 1), nullptr, 2},
      {"old-lease.png", png_of(40, 30), "past", 2},
      {"report.PDF", Bytes{'%', 'P', 'D', 'F'}, nullptr, 2},
      {"broken.png", Bytes{1, 2, 3, 4, 5}, nullptr, 2},
      {"leased.jpg", png_of(40, 30), "future", 0},
      {"odd-lease.jpg", png_of(40, 30), "not a time", 0},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const auto doc = add(c.stored, c.bytes);
    set(doc.id, "preview_state = 0");
    if (c.lease) {
      const std::string lease = std::string(c.lease) == "future" ? future
                                : std::string(c.lease) == "past" ? past
                                                                 : c.lease;
      db::Connection connection = pool().acquire();
      connection.execute("UPDATE documents SET edit_lease_until = ? WHERE id = ?", lease, doc.id);
    }
    ids.push_back(doc.id);
  }
  // A row whose original went missing is worth another pass.
  const auto gone = add("gone.jpg", png_of(10, 10));
  set(gone.id, "preview_state = 0");
  fs::remove(folder() / "originals" / "gone.jpg");

  const PreviewPassCounters counters = run_preview_pass(service(), 0ms, stop_);
  EXPECT_EQ(counters.visited, 8u);
  EXPECT_EQ(counters.generated, 1u);
  EXPECT_EQ(counters.not_needed, 3u);
  EXPECT_EQ(counters.failed, 2u);  // the broken picture (settled) and the missing one (kept)
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(column(ids[i], "preview_state"), cases[i].expected_state) << cases[i].stored;
  }
  EXPECT_EQ(column(gone.id, "preview_state"), 0);

  // The preview is sealed and fits 1600 pixels.
  const Bytes preview =
      storage::read_stored_file(folder() / "previews" / "big_preview.jpg", &vault_.keys());
  const import::Image decoded = import::decode_image_bytes(preview);
  EXPECT_EQ(decoded.width, 1600u);
  EXPECT_FALSE(fs::exists(folder() / "previews" / "small_preview.jpg"));

  // The next pass sees only what stayed pending.
  EXPECT_EQ(run_preview_pass(service(), 0ms, stop_).visited, 3u);
}

TEST_F(Backfills, PreviewPassWalksEveryPendingRowInBatches) {
  for (int i = 0; i < 33; ++i) {
    const auto doc = add("letter" + std::to_string(i) + ".pdf", Bytes{'x'});
    set(doc.id, "preview_state = 0");
  }
  const PreviewPassCounters first = run_preview_pass(service(), 0ms, stop_);
  EXPECT_EQ(first.visited, 33u);
  EXPECT_EQ(first.not_needed, 33u);
  EXPECT_EQ(run_preview_pass(service(), 0ms, stop_).visited, 0u);
}

TEST_F(Backfills, PreviewStateChangesOnlyFromPendingAtTheSampledGeneration) {
  const auto doc = add("scan.png", png_of(10, 10));
  set(doc.id, "preview_state = 0, edit_generation = 3");
  EXPECT_FALSE(set_preview_state(pool(), doc.id, 1, 2));
  EXPECT_TRUE(set_preview_state(pool(), doc.id, 1, 3));
  EXPECT_FALSE(set_preview_state(pool(), doc.id, 2, 3));
  EXPECT_EQ(column(doc.id, "preview_state"), 1);
}

TEST_F(Backfills, VaultFoldersAreCreatedOnceAndKept) {
  const fs::path root = vault_.data_folder() / "fresh" / "vault";
  ensure_vault_folders(root);
  ensure_vault_folders(root);
  EXPECT_TRUE(fs::is_directory(root / "db"));
  EXPECT_TRUE(fs::is_directory(root / "patients"));
  std::ofstream(vault_.data_folder() / "blocker") << "x";
  EXPECT_THROW(ensure_vault_folders(vault_.data_folder() / "blocker" / "vault"), AppError);
}

TEST_F(Backfills, TheBackfillJobIsOneRowReusedWhileLiveAndQueuedAgainWhenFinished) {
  jobs::JobSystem& system = *service().jobs();
  queue_thumbnail_backfill(system);
  queue_thumbnail_backfill(system);
  const auto job = jobs::find_job_by_idempotency_key(pool(), std::string(kThumbnailBackfillKey));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->kind, "generate_thumbnail");
  EXPECT_EQ(job->max_attempts, 1);
  const jobs::ThumbnailJobPayload payload = jobs::parse_thumbnail_job_payload(job->payload);
  EXPECT_TRUE(payload.backfill);
  EXPECT_FALSE(payload.document_id);
  {
    db::Connection connection = pool().acquire();
    EXPECT_EQ(connection.query_one<std::int64_t>("SELECT COUNT(*) FROM jobs"), 1);
    connection.execute("UPDATE jobs SET state = 'done', finished_at = created_at");
  }
  queue_thumbnail_backfill(system);
  const auto again = jobs::find_job_by_idempotency_key(pool(), std::string(kThumbnailBackfillKey));
  EXPECT_EQ(again->id, job->id);
  EXPECT_EQ(again->state, "queued");
}

TEST_F(Backfills, OrientationSweepHealsTurnedPicturesAndPromotesTheRest) {
  const auto turned =
      add("turned.jpg", jpeg_with_orientation(pattern_image(60, 40, 3), 6), "stale_thumb.jpg");
  const auto upright =
      add("upright.jpg", jpeg_with_orientation(pattern_image(30, 20, 3), 1), "upright_thumb.jpg");
  const auto bare = add("bare.png", png_of(30, 20));
  const auto pdf = add("notes.pdf", Bytes{'%'}, "notes_thumb.jpg");
  const auto leased = add("leased.jpg", jpeg_with_orientation(pattern_image(30, 20, 3), 6));
  set(turned.id, "thumb_pipeline = 0");
  set(upright.id, "thumb_pipeline = 0");
  set(bare.id, "thumb_pipeline = 0");
  set(pdf.id, "thumb_pipeline = 2");
  set(leased.id, "thumb_pipeline = 0");
  {
    db::Connection connection = pool().acquire();
    connection.execute("UPDATE documents SET edit_lease_until = ? WHERE id = ?",
                       util::format_utc_millis(vault_.clock().now() + 10min), leased.id);
  }
  const auto upright_before = fs::last_write_time(folder() / "originals" / "upright.jpg");

  const ExifBackfillCounters counters = run_thumbnail_exif_backfill(service(), 0ms);
  EXPECT_EQ(counters.regenerated, 2u);  // the turned JPEG and the PNG without a thumbnail
  EXPECT_EQ(counters.already_upright, 1u);
  EXPECT_EQ(counters.unfixable, 0u);
  EXPECT_EQ(counters.failed, 0u);

  // The turned picture: tag neutralised in the stored original, thumbnail from the stored
  // pixels (not turned), the superseded thumbnail gone.
  const Bytes original =
      storage::read_stored_file(folder() / "originals" / "turned.jpg", &vault_.keys());
  EXPECT_EQ(import::read_exif_orientation(original), 1);
  EXPECT_EQ(text(turned.id, "thumbnail_filename"), "turned_thumb.jpg");
  EXPECT_EQ(column(turned.id, "thumb_pipeline"), 1);
  const import::Image thumb = import::decode_image_bytes(
      storage::read_stored_file(folder() / "thumbnails" / "turned_thumb.jpg", &vault_.keys()));
  EXPECT_GT(thumb.width, thumb.height);
  EXPECT_FALSE(fs::exists(folder() / "thumbnails" / "stale_thumb.jpg"));

  EXPECT_EQ(column(upright.id, "thumb_pipeline"), 1);
  EXPECT_EQ(fs::last_write_time(folder() / "originals" / "upright.jpg"), upright_before);
  EXPECT_EQ(text(bare.id, "thumbnail_filename"), "bare_thumb.jpg");
  EXPECT_TRUE(fs::exists(folder() / "thumbnails" / "bare_thumb.jpg"));
  EXPECT_EQ(column(pdf.id, "thumb_pipeline"), 1);
  EXPECT_FALSE(text(pdf.id, "thumbnail_filename"));
  EXPECT_FALSE(fs::exists(folder() / "thumbnails" / "notes_thumb.jpg"));
  EXPECT_EQ(column(leased.id, "thumb_pipeline"), 0);

  // A second run finds only the leased row, and leaves it.
  const ExifBackfillCounters second = run_thumbnail_exif_backfill(service(), 0ms);
  EXPECT_EQ(second.regenerated + second.already_upright + second.failed, 0u);
  vault_.clock().advance(11min);
  EXPECT_EQ(run_thumbnail_exif_backfill(service(), 0ms).regenerated, 1u);
}

TEST_F(Backfills, WithoutItsFileKeyTheSweepWritesNothingInTheClear) {
  const auto turned = add("turned.jpg", jpeg_with_orientation(pattern_image(60, 40, 3), 6));
  set(turned.id, "thumb_pipeline = 0, preview_state = 0");
  const auto keyless = vault_.service_without_keys();
  const ExifBackfillCounters counters = run_thumbnail_exif_backfill(*keyless, 0ms);
  EXPECT_EQ(counters.failed, 1u);
  EXPECT_EQ(column(turned.id, "thumb_pipeline"), 0);
  const PreviewPassCounters previews = run_preview_pass(*keyless, 0ms, stop_);
  EXPECT_EQ(previews.failed, 1u);
  EXPECT_EQ(column(turned.id, "preview_state"), 0);
  EXPECT_FALSE(fs::exists(folder() / "thumbnails"));
}

}  // namespace
}  // namespace keldrin::service

namespace keldrin::service {
namespace {

TEST_F(Backfills, BackgroundTasksQueueTheJobOnceAndWalkPreviewsPassAfterPass) {
  // A service on the system clock: the job runner this starts may outlive the test body for a
  // moment and must not read the fixture's hand-moved clock.
  LocalServiceOptions options;
  options.file_keys = std::make_shared<storage::FileKeySet>(vault_.keys());
  const auto live = LocalService::create(vault_.vault().pool(), vault_.data_folder(), options);
  const auto first = add("first.pdf", Bytes{'x'});
  set(first.id, "preview_state = 0");

  BackfillTimings timings;
  timings.start_delay = 20ms;
  timings.batch_pause = 1ms;
  timings.pass_pause = 40ms;
  timings.picture_pause = 0ms;
  const auto job_rows = [&] {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM jobs WHERE idempotency_key = ?",
                                              std::string(kThumbnailBackfillKey));
  };
  {
    const auto tasks = BackfillTasks::start(live, timings, stop_);
    EXPECT_EQ(job_rows(), 0);  // nothing before the start delay
    EXPECT_TRUE(testing::eventually([&] { return column(first.id, "preview_state") == 2; }));
    EXPECT_TRUE(testing::eventually([&] { return job_rows() == 1; }));
    // A row that turns pending later is found by a later pass.
    const auto second = add("second.pdf", Bytes{'x'});
    set(second.id, "preview_state = 0");
    EXPECT_TRUE(testing::eventually([&] { return column(second.id, "preview_state") == 2; }));
    tasks->stop_and_join();
  }
  // A second start queues the finished job again under its one row.
  const std::string marker = "2000-01-01T00:00:00.000Z";
  {
    db::Connection connection = pool().acquire();
    EXPECT_TRUE(testing::eventually(
        [&] { return connection.query_one<std::string>("SELECT state FROM jobs") == "done"; }));
    connection.execute("UPDATE jobs SET finished_at = ?", marker);
  }
  const auto again = BackfillTasks::start(live, timings, stop_);
  EXPECT_TRUE(testing::eventually([&] {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::optional<std::string>>("SELECT finished_at FROM jobs") !=
           std::optional<std::string>(marker);
  }));
  again->stop_and_join();
  EXPECT_EQ(job_rows(), 1);
}

}  // namespace
}  // namespace keldrin::service

namespace keldrin::service {
namespace {

TEST_F(Backfills, LibrarySweepNeutralisesTurnsAndKeepsContentHashesUnique) {
  const auto turned = [](std::uint32_t width) {
    return jpeg_with_orientation(pattern_image(width, 30, 3), 6);
  };
  const auto add_library = [&](const std::string& stored, const Bytes& bytes,
                               std::string content_hash, std::int64_t pipeline) {
    testing::write_sealed_file(vault_, vault_.data_folder() / "library" / "originals" / stored,
                               bytes);
    db::NewLibraryDocument document;
    document.title = stored;
    document.original_filename = stored;
    document.stored_filename = stored;
    document.file_type = "jpg";
    document.mime_type = "image/jpeg";
    document.file_size = static_cast<std::int64_t>(bytes.size());
    document.content_hash = std::move(content_hash);
    document.thumb_pipeline = pipeline;
    return db::library_repository::create(pool(), document);
  };
  const Bytes twin_bytes = turned(50);
  const Bytes plain_bytes = turned(52);
  const Bytes twin_neutral = import::reset_exif_orientation(twin_bytes).value();
  // A row already holding the content the first picture becomes once neutralised.
  add_library("twin-upright.jpg", twin_neutral, util::sha256_hex(twin_neutral), 1);
  const auto twin = add_library("twin.jpg", twin_bytes, util::sha256_hex(twin_bytes), 0);
  const auto plain = add_library("plain.jpg", plain_bytes, util::sha256_hex(plain_bytes), 0);

  const ExifBackfillCounters counters = run_thumbnail_exif_backfill(service(), 0ms);
  EXPECT_EQ(counters.regenerated, 2u);
  EXPECT_EQ(counters.failed, 0u);
  const auto twin_after = db::library_repository::get(pool(), twin.id);
  const auto plain_after = db::library_repository::get(pool(), plain.id);
  // The twin keeps its hash (the unique index holds); the other takes its new content's.
  EXPECT_EQ(twin_after.content_hash, util::sha256_hex(twin_bytes));
  EXPECT_EQ(plain_after.content_hash,
            util::sha256_hex(import::reset_exif_orientation(plain_bytes).value()));
  EXPECT_EQ(twin_after.thumbnail_filename, "twin_thumb.jpg");
  EXPECT_EQ(plain_after.thumbnail_filename, "plain_thumb.jpg");
  db::Connection connection = pool().acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM library_documents WHERE thumb_pipeline <> 1"),
            0);
  const Bytes stored = storage::read_stored_file(
      vault_.data_folder() / "library" / "originals" / "plain.jpg", &vault_.keys());
  EXPECT_EQ(import::read_exif_orientation(stored), 1);
}

}  // namespace
}  // namespace keldrin::service
