#include "keldrin/core/jobs/thumbnail.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/import_completion.hpp"
#include "keldrin/core/jobs/job_runner.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

// A picture writer of its own: real stored files named as the picture code names them, with
// the original's plaintext as content (opened and sealed with the keys the job hands over),
// and a preview only for originals longer than 10 bytes.
struct Pictures {
  std::atomic<int> calls{0};
  std::function<void()> during;  // runs while the pictures are being made
  std::optional<AppError> fail;

  ThumbnailRenderer renderer() {
    return [this](const std::filesystem::path& original, const std::filesystem::path& thumbnails,
                  const std::filesystem::path& previews, const std::string& stored,
                  const storage::FileKeySet* keys) {
      ++calls;
      if (during) during();
      if (fail) throw *fail;
      const std::string stem = std::filesystem::path(stored).stem().string();
      const std::vector<std::uint8_t> plaintext = storage::read_stored_file(original, keys);
      storage::write_stored_file_bytes(thumbnails / (stem + "_thumb.jpg"), plaintext, keys);
      ThumbnailPictures pictures{stem + "_thumb.jpg", NoPreviewNeeded{}};
      if (plaintext.size() > 10) {
        storage::write_stored_file_bytes(previews / (stem + "_preview.jpg"), plaintext, keys);
        pictures.preview = stem + "_preview.jpg";
      }
      return pictures;
    };
  }
};

class ThumbnailJob : public ::testing::Test {
 protected:
  testing::TempVault vault;
  std::shared_ptr<JobSystem> system = JobSystem::create(
      vault.pool(), JobSystemOptions{vault.data_folder(), util::system_clock(), {}, {}, {}, {}});
  std::string patient = util::new_uuid_v4();
  Pictures pictures;

  void SetUp() override {
    vault.pool()->acquire().execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
        "'1980-01-01')",
        patient);
  }
  std::string add_document(std::string_view bytes, std::string stored = "") {
    const std::string id = util::new_uuid_v4();
    if (stored.empty()) stored = id + ".jpg";
    std::filesystem::create_directories(vault.data_folder() / "patients" / patient / "originals");
    std::ofstream(vault.data_folder() / "patients" / patient / "originals" / stored) << bytes;
    vault.pool()->acquire().execute(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, "
        "document_date, import_date, created_at, updated_at, thumb_pipeline) VALUES (?, ?, "
        "'a.jpg', ?, 'jpg', "
        "'image/jpeg', 1, '2024-01-01', '2024-01-01', '2024-01-01', '2024-01-01', 0)",
        id, patient, stored);
    return id;
  }
  struct State {
    std::optional<std::string> thumbnail;
    std::int64_t pipeline;
    std::int64_t preview;
  };
  State state(const std::string& id) {
    auto c = vault.pool()->acquire();
    auto s = c.prepare(
        "SELECT thumbnail_filename, thumb_pipeline, preview_state FROM documents WHERE id = ?");
    s.bind_all(id);
    EXPECT_TRUE(s.step());
    return {s.column<std::optional<std::string>>(0), s.column<std::int64_t>(1),
            s.column<std::int64_t>(2)};
  }
  JobResult run(const std::string& document) {
    return run_thumbnail_job(*system, thumbnail_job_payload_to_json({document, false}),
                             pictures.renderer());
  }
  std::filesystem::path thumbnails() {
    return vault.data_folder() / "patients" / patient / "thumbnails";
  }
};

TEST_F(ThumbnailJob, PicturesAreMadeAndRecordedWithTheirPreviewState) {
  const std::string big = add_document("a large original");
  const std::string small = add_document("small");
  ASSERT_TRUE(std::holds_alternative<JobOutcome>(run(big)));
  EXPECT_EQ(std::get<JobOutcome>(run(small)).result_document_id, small);
  EXPECT_EQ(state(big).thumbnail, big + "_thumb.jpg");
  EXPECT_EQ(state(big).pipeline, 1);
  EXPECT_EQ(state(big).preview, 1);
  EXPECT_EQ(state(small).preview, 2);
  EXPECT_TRUE(std::filesystem::exists(thumbnails() / (big + "_thumb.jpg")));
  // Recorded once: a second run makes nothing.
  ASSERT_TRUE(std::holds_alternative<JobOutcome>(run(big)));
  EXPECT_EQ(pictures.calls.load(), 2);
}

TEST_F(ThumbnailJob, AnEncryptedVaultGetsEncryptedPictures) {
  std::array<std::uint8_t, db::Key32::kSize> raw{};
  util::fill_random(raw);
  auto keys = std::make_shared<storage::FileKeySet>();
  keys->current = db::Key32(raw);
  JobSystemOptions options{vault.data_folder(), util::system_clock(), {}, {}, {}, keys};
  auto keyed = JobSystem::create(vault.pool(), options);

  const std::string content = "an encrypted original";
  const std::string id = add_document("placeholder");
  const auto original = vault.data_folder() / "patients" / patient / "originals" / (id + ".jpg");
  const std::vector<std::uint8_t> plaintext(content.begin(), content.end());
  storage::write_stored_file_bytes(original, plaintext, keys.get());

  ASSERT_TRUE(std::holds_alternative<JobOutcome>(
      run_thumbnail_job(*keyed, thumbnail_job_payload_to_json({id, false}), pictures.renderer())));
  const auto thumbnail = thumbnails() / (id + "_thumb.jpg");
  EXPECT_EQ(storage::read_stored_file(thumbnail, keys.get()), plaintext);
  EXPECT_EQ(storage::detect_envelope_version(thumbnail), storage::kOneShotEnvelopeVersion);
  EXPECT_EQ(state(id).preview, 1);
  // Without the keys the picture does not open: it was sealed, not copied.
  EXPECT_THROW(storage::read_stored_file(thumbnail, nullptr), AppError);
}

TEST_F(ThumbnailJob, AnEditThatHoldsTheDocumentIsLeftAlone) {
  const std::pair<std::string, bool> leases[] = {{"2999-01-01T00:00:00.000Z", true},
                                                 {"not a time", true},
                                                 {"2000-01-01T00:00:00.000Z", false}};
  for (const auto& [lease, held] : leases) {
    SCOPED_TRACE(lease);
    const std::string id = add_document("pixels");
    vault.pool()->acquire().execute("UPDATE documents SET edit_lease_until = ? WHERE id = ?", lease,
                                    id);
    const int before = pictures.calls.load();
    ASSERT_TRUE(std::holds_alternative<JobOutcome>(run(id)));
    EXPECT_EQ(pictures.calls.load() - before, held ? 0 : 1);
    EXPECT_EQ(state(id).thumbnail.has_value(), !held);
  }
}

TEST_F(ThumbnailJob, ChangesMadeWhileThePicturesWereMadeWin) {
  const std::string edited = add_document("pixels");
  pictures.during = [&] {
    vault.pool()->acquire().execute(
        "UPDATE documents SET edit_generation = edit_generation + 1 WHERE id = ?", edited);
  };
  ASSERT_TRUE(std::holds_alternative<JobOutcome>(run(edited)));
  EXPECT_FALSE(state(edited).thumbnail);
  EXPECT_TRUE(std::filesystem::exists(thumbnails() / (edited + "_thumb.jpg")));

  const std::string deleted = add_document("a large original");
  pictures.during = [&] {
    vault.pool()->acquire().execute("DELETE FROM documents WHERE id = ?", deleted);
  };
  ASSERT_TRUE(std::holds_alternative<JobOutcome>(run(deleted)));
  EXPECT_FALSE(std::filesystem::exists(thumbnails() / (deleted + "_thumb.jpg")));
  EXPECT_FALSE(std::filesystem::exists(vault.data_folder() / "patients" / patient / "previews" /
                                       (deleted + "_preview.jpg")));
}

TEST_F(ThumbnailJob, FailuresCarryFixedReasons) {
  const std::string unsafe = add_document("pixels", "CON.jpg");
  const std::string broken = add_document("pixels");
  struct Case {
    std::string payload;
    std::optional<AppError> fail;
    bool permanent;
    std::string reason;
  };
  const Case cases[] = {
      {"{", std::nullopt, true, "the job description is unreadable"},
      {R"({"backfill":false,"backfill":true})", std::nullopt, true,
       "the job description is unreadable"},
      {R"({"backfill":false})", std::nullopt, true, "the job names no document"},
      {thumbnail_job_payload_to_json({unsafe, false}), std::nullopt, true,
       "the document's storage name is invalid"},
      {thumbnail_job_payload_to_json({broken, false}), AppError::io("decode"), false,
       "thumbnail generation failed"},
      {thumbnail_job_payload_to_json({broken, false}), AppError::validation("bad image"), true,
       "thumbnail generation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    pictures.fail = c.fail;
    const JobResult result = run_thumbnail_job(*system, c.payload, pictures.renderer());
    ASSERT_TRUE(std::holds_alternative<JobFailure>(result));
    EXPECT_EQ(std::get<JobFailure>(result).permanent, c.permanent);
    EXPECT_EQ(std::get<JobFailure>(result).reason, c.reason);
  }
  EXPECT_FALSE(state(broken).thumbnail);
  EXPECT_EQ(thumbnail_job_payload_to_json({std::nullopt, true}),
            R"({"backfill":true,"documentId":null})");
}

TEST(ThumbnailJobPayloadRecord, ReadsBothShapesAndWritesBackfillFirst) {
  struct Case {
    std::string text;
    std::optional<std::string> document;
    bool backfill;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt, false},
      {"[]", std::nullopt, false},
      {R"(["d1"])", "d1", false},
      {R"([null,true])", std::nullopt, true},
      {R"({"documentId":null,"backfill":true})", std::nullopt, true},
      {R"({"backfill":false,"documentId":"d2","note":[1]})", "d2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ThumbnailJobPayload payload = parse_thumbnail_job_payload(c.text);
    EXPECT_EQ(payload.document_id, c.document);
    EXPECT_EQ(payload.backfill, c.backfill);
  }
  for (const char* refused : {R"({"backfill":null})", R"([null,true,1])", R"("d1")"}) {
    EXPECT_THROW(parse_thumbnail_job_payload(refused), json::ReadError) << refused;
  }
  EXPECT_EQ(thumbnail_job_payload_to_json({std::string("d1"), false}),
            R"({"backfill":false,"documentId":"d1"})");
}

struct CountingBackfill : BackfillService {
  int runs = 0;
  void backfill_thumbnails() override { ++runs; }
};

TEST_F(ThumbnailJob, TheBackfillJobRunsTheAttachedPass) {
  const std::string backfill = thumbnail_job_payload_to_json({std::nullopt, true});
  EXPECT_TRUE(std::holds_alternative<JobOutcome>(
      run_thumbnail_job(*system, backfill, pictures.renderer())));
  auto service = std::make_shared<CountingBackfill>();
  system->attach_backfill_service(service);
  // Queued and run through the runner like the desktop's start-up does.
  system->register_handler(JobKind::GenerateThumbnail,
                           std::make_shared<ThumbnailJobHandler>(pictures.renderer()));
  NewJob job;
  job.kind = JobKind::GenerateThumbnail;
  job.payload = backfill;
  job.max_attempts = 1;
  job.idempotency_key = "thumb-backfill";
  job.revive = RevivePolicy::IfFinished;
  const std::string id = enqueue_job(*system, job).job.id;
  JobWorker worker(system, nullptr);
  ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  EXPECT_EQ(service->runs, 1);
  EXPECT_EQ(read_job_by_id(system->pool(), id)->state, "done");
  EXPECT_FALSE(read_job_by_id(system->pool(), id)->result_document_id);
}

}  // namespace
}  // namespace keldrin::jobs
