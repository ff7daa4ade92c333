#include "keldrin/core/import/import_file_job.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "import_test_helpers.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/jobs/import_completion.hpp"
#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/jobs/job_repository.hpp"
#include "keldrin/core/jobs/job_runner.hpp"
#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

constexpr std::int64_t kSourceTimeMs = 1'700'000'000'123;

storage::FileKeySet random_keys() {
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  return storage::FileKeySet{db::Key32(raw), std::nullopt, false};
}

std::size_t files_in(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

class ImportFileJob : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault;
  keldrin::testing::TempDir uploads{"keldrin-import-job-uploads"};
  std::shared_ptr<const storage::FileKeySet> keys =
      std::make_shared<storage::FileKeySet>(random_keys());
  std::shared_ptr<jobs::JobSystem> system = jobs::JobSystem::create(
      vault.pool(),
      jobs::JobSystemOptions{vault.data_folder(), util::system_clock(), {}, {}, {}, {}});
  std::string patient = documenttest::add_patient(*vault.pool());

  void SetUp() override {
    ImportFileJobSettings settings;
    settings.keys = keys;
    // The test volume's real free space must not decide these cases.
    settings.limits->set(
        {[](const fs::path&) { return std::optional<std::uint64_t>(); }, kImportInMemoryLimit});
    register_import_file_job(*system, settings);
  }

  fs::path originals() const { return jobs::patient_originals_dir(vault.data_folder(), patient); }
  fs::path staging(const std::string& id) const {
    return jobs::upload_temp_dir(vault.data_folder(), id);
  }

  // Stages the bytes as an upload and queues a job for them; `payload_edit` may change the
  // job's payload before it is queued.
  struct Queued {
    std::string job_id;
    std::string staging_id;
  };
  Queued queue_upload(const Bytes& bytes, const std::string& name,
                      const std::function<void(jobs::ImportJobPayload&)>& payload_edit = {}) {
    const std::string staging_id = util::new_uuid_v4();
    const fs::path received = uploads / staging_id;
    std::ofstream(received, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    jobs::stage_uploaded_file(vault.data_folder(), staging_id, received, name, kSourceTimeMs,
                              std::nullopt);
    jobs::ImportJobPayload payload;
    payload.staging = staging_id;
    payload.stored_filename = util::new_uuid_v4() + ".jpg";
    payload.dest = "patients/" + patient + "/originals/" + payload.stored_filename;
    if (payload_edit) payload_edit(payload);
    jobs::NewJob job;
    job.kind = jobs::JobKind::ImportFile;
    job.payload = jobs::import_job_payload_to_json(payload);
    job.progress_total = 3;
    job.idempotency_key = "test:" + staging_id;
    job.patient_id = patient;
    job.owner_user_id = "owner-1";
    return {jobs::enqueue_job(*system, job).job.id, staging_id};
  }

  // Runs queued jobs until this one has had one attempt (an earlier import's thumbnail job
  // may be claimed first).
  jobs::JobRow run_one(const std::string& id) {
    jobs::JobWorker worker(system, nullptr);
    const std::int64_t before = jobs::read_job_by_id(system->pool(), id).value().attempts;
    for (int cycle = 0; cycle < 4; ++cycle) {
      EXPECT_EQ(worker.run_cycle(), jobs::JobWorker::Cycle::RanJob);
      jobs::JobRow row = jobs::read_job_by_id(system->pool(), id).value();
      if (row.attempts > before) return row;
    }
    ADD_FAILURE() << "the import job was never claimed";
    return jobs::read_job_by_id(system->pool(), id).value();
  }
  std::int64_t count(const std::string& sql) {
    return vault.pool()->acquire().query_one<std::int64_t>(sql);
  }
};

Bytes turned_jpeg() { return testing::jpeg_with_orientation(testing::pattern_image(40, 30, 3), 6); }

TEST_F(ImportFileJob, ATurnedJpegIsStoredUprightUnderItsRunNameAndCompleted) {
  const Bytes upload = turned_jpeg();
  ASSERT_EQ(read_exif_orientation(upload), 6);
  // Through the real creator, as an upload arrives.
  const std::string staging_id = util::new_uuid_v4();
  const fs::path received = uploads / "scan.JPG";
  std::ofstream(received, std::ios::binary)
      .write(reinterpret_cast<const char*>(upload.data()),
             static_cast<std::streamsize>(upload.size()));
  const jobs::StagedMeta meta = jobs::stage_uploaded_file(vault.data_folder(), staging_id, received,
                                                          "scan.JPG", kSourceTimeMs, std::nullopt);
  jobs::ImportJobRequest request;
  request.patient_id = patient;
  const jobs::CreatedImportJob created =
      jobs::create_import_job(std::nullopt, *system, staging_id, meta, request);
  ASSERT_FALSE(created.deduplicated);

  const jobs::JobRow done = run_one(created.job_id);
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.outcome, "created");
  ASSERT_TRUE(done.result_document_id);
  const std::string id = *done.result_document_id;

  auto c = vault.pool()->acquire();
  auto row = c.prepare(
      "SELECT stored_filename, file_type, mime_type, file_size, content_sha256, original_filename, "
      "document_date "
      "FROM documents WHERE id = ? AND patient_id = ?");
  row.bind_all(id, patient);
  ASSERT_TRUE(row.step());
  const std::string stored_name = row.column<std::string>(0);
  EXPECT_TRUE(std::regex_match(
      stored_name,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.jpg")))
      << stored_name;
  EXPECT_EQ(row.column<std::string>(1), "jpg");
  EXPECT_EQ(row.column<std::string>(2), "image/jpeg");
  EXPECT_EQ(row.column<std::int64_t>(3), static_cast<std::int64_t>(upload.size()));
  EXPECT_EQ(row.column<std::string>(4), jobs::sha256_hex(std::span<const std::uint8_t>(upload)));
  EXPECT_EQ(row.column<std::string>(5), "scan.JPG");
  EXPECT_EQ(row.column<std::string>(6), "2023-11-14T22:13:20.123Z");

  const Bytes stored = storage::read_stored_file(originals() / stored_name, keys.get());
  EXPECT_EQ(read_exif_orientation(stored), 1);
  EXPECT_NE(stored, upload);
  EXPECT_EQ(files_in(originals()), 1u);
  EXPECT_FALSE(fs::exists(staging(staging_id)));

  const auto payload = jobs::parse_import_job_payload(done.payload);
  EXPECT_EQ(payload.document_id, id);
  EXPECT_EQ(payload.run_names, std::vector<std::string>{stored_name});
  EXPECT_EQ(done.progress_done, 3);
  const auto thumb = jobs::find_job_by_idempotency_key(system->pool(), "thumb:" + id);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->kind, "generate_thumbnail");
}

TEST_F(ImportFileJob, BytesThePatientAlreadyHasAreDeduplicatedWithAnAuditRow) {
  const Bytes upload = turned_jpeg();
  const std::string first =
      run_one(queue_upload(upload, "a.jpg").job_id).result_document_id.value();
  const Queued again = queue_upload(upload, "again.jpg");
  const jobs::JobRow done = run_one(again.job_id);
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.outcome, "deduplicated");
  EXPECT_EQ(done.result_document_id, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  EXPECT_EQ(files_in(originals()), 1u);
  EXPECT_FALSE(fs::exists(staging(again.staging_id)));
  auto c = vault.pool()->acquire();
  EXPECT_EQ(c.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM audit_log WHERE action = 'import' AND entity_type = "
                "'document' AND entity_id = ? "
                "AND patient_id = ? AND user_id = 'owner-1' AND details = "
                "'import deduplicated: identical content is already stored as this document'",
                first, patient),
            1);

  // Another patient's identical bytes are theirs to store.
  patient = documenttest::add_patient(*vault.pool());
  const jobs::JobRow theirs = run_one(queue_upload(upload, "a.jpg").job_id);
  EXPECT_EQ(theirs.outcome, "created");
  EXPECT_NE(theirs.result_document_id, first);
}

struct FailureCase {
  const char* name;
  Bytes bytes;
  std::function<void(const fs::path& staged_data)> change_upload;
  std::function<void(jobs::ImportJobPayload&)> payload_edit;
  const char* reason;
  bool staging_kept;
};

TEST_F(ImportFileJob, BadUploadsAndJobsFailPermanentlyAndStoreNothing) {
  const auto append = [](const fs::path& data) {
    std::ofstream(data, std::ios::binary | std::ios::app) << "x";
  };
  const auto flip_first = [](const fs::path& data) {
    std::fstream f(data, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(0);
    f.put('\x01');
  };
  const FailureCase cases[] = {
      {"empty file", {}, {}, {}, "the file is empty", false},
      {"grown after staging",
       turned_jpeg(),
       append,
       {},
       "the file changed while it was being imported, so nothing was stored",
       false},
      {"same length, other bytes",
       turned_jpeg(),
       flip_first,
       {},
       "the file changed while it was being imported, so nothing was stored",
       false},
      {"staged bytes gone",
       turned_jpeg(),
       [](const fs::path& data) { fs::remove(data); },
       {},
       "the uploaded file is no longer available; import it again",
       true},
      {"staging not canonical",
       turned_jpeg(),
       {},
       [](jobs::ImportJobPayload& p) {
         for (char& ch : p.staging)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "the job description is invalid",
       true},
      {"stored name with a slash",
       turned_jpeg(),
       {},
       [](jobs::ImportJobPayload& p) { p.stored_filename = "../x.jpg"; },
       "the job description is invalid",
       true},
      {"document deleted before resume",
       turned_jpeg(),
       {},
       [](jobs::ImportJobPayload& p) { p.document_id = util::new_uuid_v4(); },
       "the document was deleted before its import finished",
       false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Queued queued = queue_upload(c.bytes, "f.jpg", c.payload_edit);
    if (c.change_upload) c.change_upload(staging(queued.staging_id) / "data");
    const jobs::JobRow failed = run_one(queued.job_id);
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.attempts, 1);
    EXPECT_EQ(failed.last_error, c.reason);
    EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
    EXPECT_EQ(files_in(originals()), 0u);
    EXPECT_EQ(fs::exists(staging(queued.staging_id)), c.staging_kept);
  }
}

TEST_F(ImportFileJob, ARunCutOffAfterNamingItsFileLeavesNoOrphan) {
  // The first attempt wrote its run name, stored the file and a thumbnail, then died.
  const std::string cut_off = util::new_uuid_v4() + ".jpg";
  const Queued queued = queue_upload(turned_jpeg(), "a.jpg",
                                     [&](jobs::ImportJobPayload& p) { p.run_names = {cut_off}; });
  fs::create_directories(originals());
  const fs::path thumbnails = originals().parent_path() / "thumbnails";
  fs::create_directories(thumbnails);
  std::ofstream(originals() / cut_off) << "partial";
  const fs::path cut_off_thumb = thumbnails / (fs::path(cut_off).stem().string() + "_thumb.jpg");
  std::ofstream(cut_off_thumb) << "thumb";

  const jobs::JobRow done = run_one(queued.job_id);
  EXPECT_EQ(done.outcome, "created");
  EXPECT_FALSE(fs::exists(originals() / cut_off));
  EXPECT_FALSE(fs::exists(cut_off_thumb));
  const auto payload = jobs::parse_import_job_payload(done.payload);
  ASSERT_EQ(payload.run_names.size(), 2u);
  EXPECT_EQ(payload.run_names[0], cut_off);
  const std::string stored = vault.pool()->acquire().query_one<std::string>(
      "SELECT stored_filename FROM documents WHERE id = ?", done.result_document_id.value());
  EXPECT_EQ(payload.run_names[1], stored);
  EXPECT_EQ(files_in(originals()), 1u);
  EXPECT_TRUE(fs::exists(originals() / stored));

  // Cut off after the commit: the next attempt stores nothing again and finds its document.
  jobs::JobRow again = done;
  again.worker_id = "w-gone";
  const jobs::JobResult resumed =
      run_import_file_job(jobs::JobContext(done.id, system), again, ImportFileJobSettings{keys});
  ASSERT_TRUE(std::holds_alternative<jobs::JobOutcome>(resumed));
  EXPECT_EQ(std::get<jobs::JobOutcome>(resumed).result_document_id, done.result_document_id);
  EXPECT_EQ(files_in(originals()), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(ImportFileJob, AWorkerWithoutTheLeaseStoresNothing) {
  const Queued queued = queue_upload(turned_jpeg(), "a.jpg");
  jobs::JobRow row = jobs::read_job_by_id(system->pool(), queued.job_id).value();
  row.worker_id = "w-not-the-holder";  // the row is still queued: nobody holds it
  const jobs::JobResult result =
      run_import_file_job(jobs::JobContext(row.id, system), row, ImportFileJobSettings{keys});
  ASSERT_TRUE(std::holds_alternative<jobs::JobFailure>(result));
  EXPECT_FALSE(std::get<jobs::JobFailure>(result).permanent);
  EXPECT_EQ(std::get<jobs::JobFailure>(result).reason, "could not save the document record");
  EXPECT_EQ(files_in(originals()), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_TRUE(jobs::parse_import_job_payload(jobs::read_job_by_id(system->pool(), row.id)->payload)
                  .run_names.empty());
  EXPECT_TRUE(fs::exists(staging(queued.staging_id)));
}

}  // namespace
}  // namespace keldrin::import
