#include "keldrin/core/jobs/reconcile.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/import_jobs.hpp"
#include "keldrin/core/jobs/job_runner.hpp"
#include "keldrin/core/jobs/upload_handoff.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

using namespace std::chrono_literals;

class Reconciliation : public ::testing::Test {
 protected:
  testing::TempVault vault;
  std::shared_ptr<JobSystem> system = JobSystem::create(
      vault.pool(), JobSystemOptions{vault.data_folder(), util::system_clock(), {}, {}, {}, {}});
  std::string patient = add_patient();
  std::filesystem::path patient_folder = vault.data_folder() / "patients" / patient;

  std::string add_patient() {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
        "'1980-01-01')",
        id);
    return id;
  }
  // An import job row in a given state whose stored original and thumbnail exist.
  std::string import_job(std::string_view state, std::optional<std::string> lease,
                         std::string staging = "", std::optional<std::string> patient_id = {}) {
    const std::string id = util::new_uuid_v4();
    const std::string stored = util::new_uuid_v4() + ".jpg";
    ImportJobPayload payload;
    payload.staging = staging.empty() ? id : staging;
    payload.stored_filename = stored;
    payload.dest = "patients/" + patient + "/originals/" + stored;
    std::filesystem::create_directories(patient_folder / "originals");
    std::filesystem::create_directories(patient_folder / "thumbnails");
    std::ofstream(patient_folder / "originals" / stored) << "x";
    std::ofstream(patient_folder / "thumbnails" / (stored.substr(0, 36) + "_thumb.jpg")) << "x";
    vault.pool()->acquire().execute(
        "INSERT INTO jobs (id, kind, state, payload, created_at, lease_until, patient_id) VALUES "
        "(?, 'import_file', "
        "?, ?, '2026-01-01T00:00:00.000Z', ?, ?)",
        id, state, import_job_payload_to_json(payload), lease,
        patient_id ? patient_id : std::optional(patient));
    return stored;
  }
  std::filesystem::path staging_folder(std::string_view age_name, std::chrono::minutes age) {
    const auto folder = upload_temp_dir(vault.data_folder(), age_name);
    std::filesystem::create_directories(folder);
    std::filesystem::last_write_time(folder, std::filesystem::file_time_type::clock::now() - age);
    return folder;
  }
  ReconciliationReport run() {
    ReconciliationReport report;
    const JobContext context("reconcile", system);
    EXPECT_TRUE(std::holds_alternative<JobOutcome>(reconcile_import_orphans(context, &report)));
    return report;
  }
  bool original(const std::string& stored) {
    return std::filesystem::exists(patient_folder / "originals" / stored);
  }
};

TEST(ActiveStagingNames, ReadablePayloadsAddTheirStagingOnceAndDamagedOnesAreSkipped) {
  ImportJobPayload first;
  first.staging = "stage-a";
  first.dest = "patients/p/a.jpg";
  first.stored_filename = "a.jpg";
  ImportJobPayload second = first;
  second.staging = "stage-b";
  second.node_ids = {"n1"};
  const std::vector<std::string> payloads = {
      "{",  // not JSON
      import_job_payload_to_json(first),
      R"({"dest":"x","storedFilename":"y"})",              // no staging value
      R"({"staging":7,"dest":"x","storedFilename":"y"})",  // staging of the wrong type
      import_job_payload_to_json(second),
      import_job_payload_to_json(first),  // a second job on the same folder
      "",
  };
  std::set<std::string> names = {"from-handoff", "stage-b"};
  active_staging_names(payloads, names);
  EXPECT_EQ(names, (std::set<std::string>{"from-handoff", "stage-a", "stage-b"}));

  std::set<std::string> none;
  active_staging_names({"[]", "null", R"({"staging":"s"})"}, none);
  EXPECT_TRUE(none.empty());
}

TEST_F(Reconciliation, OnlyAbandonedImportsLoseTheirUnusedFiles) {
  const std::string failed = import_job("failed", std::nullopt);
  const std::string expired = import_job("running", "2000-01-01T00:00:00.000Z");
  const std::string no_lease = import_job("running", std::nullopt);
  const std::string live = import_job("running", "2999-01-01T00:00:00.000Z");
  const std::string queued = import_job("queued", std::nullopt);
  const std::string committed = import_job("failed", std::nullopt);
  vault.pool()->acquire().execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) VALUES (?, ?, 'a.jpg', ?, 'image', "
      "'image/jpeg', 1, "
      "'2024-01-01', '2024-01-01', '2024-01-01', '2024-01-01')",
      util::new_uuid_v4(), patient, committed);
  vault.pool()->acquire().execute(
      "INSERT INTO jobs (id, kind, state, payload, created_at) VALUES ('bad', 'import_file', "
      "'failed', 'not json', "
      "'2026-01-01T00:00:00.000Z')");
  const ReconciliationReport report = run();
  EXPECT_EQ(report.orphan_originals, 3u);
  EXPECT_EQ(report.orphan_thumbnails, 3u);
  EXPECT_FALSE(original(failed) || original(expired) || original(no_lease));
  EXPECT_TRUE(original(live) && original(queued) && original(committed));
}

TEST_F(Reconciliation, StagingFoldersGoOnlyWhenOldAndUnclaimed) {
  const std::string named = util::new_uuid_v4();
  import_job("queued", std::nullopt, named);
  staging_folder(named, 60min);
  const auto recent = staging_folder(util::new_uuid_v4(), 5min);
  const auto old = staging_folder(util::new_uuid_v4(), 11min);
  const std::string handed = util::new_uuid_v4();
  staging_folder(handed, 60min);
  UploadSessionRequest request;
  request.content_sha256 = sha256_hex(std::string_view(""));
  const UploadSession session =
      create_upload_session(vault.data_folder(), request, util::now_epoch_ms());
  write_upload_handoff(vault.data_folder(), session.id,
                       {{handed}, std::nullopt, false, util::now_epoch_ms()});

  testing::LogCapture log({"keldrin_core::jobs::reconcile"});
  const ReconciliationReport report = run();
  EXPECT_EQ(report.staging_folders, 1u);
  EXPECT_FALSE(report.staging_sweep_skipped);
  EXPECT_TRUE(std::filesystem::exists(upload_temp_dir(vault.data_folder(), named)));
  EXPECT_TRUE(std::filesystem::exists(upload_temp_dir(vault.data_folder(), handed)));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_EQ(log.matching("orphan reconciliation finished orphan_originals=0 orphan_thumbnails=0 "
                         "staging_folders=1 "
                         "expired_sessions=0 unreadable_sessions=0 quarantined_sessions=0 "
                         "staging_sweep_skipped=false")
                .size(),
            1u);
}

TEST_F(Reconciliation, AQuarantinedHandoffStopsTheStagingSweep) {
  const auto old = staging_folder(util::new_uuid_v4(), 60min);
  UploadSessionRequest request;
  request.content_sha256 = sha256_hex(std::string_view(""));
  const UploadSession session =
      create_upload_session(vault.data_folder(), request, util::now_epoch_ms());
  std::ofstream(*upload_session_dir(vault.data_folder(), session.id) / "pending.json") << "{broken";
  const ReconciliationReport report = run();
  EXPECT_TRUE(report.staging_sweep_skipped);
  EXPECT_EQ(report.quarantined_sessions, 1u);
  EXPECT_EQ(report.staging_folders, 0u);
  EXPECT_TRUE(std::filesystem::exists(old));
}

TEST_F(Reconciliation, AnUnreadableJobListFailsTheRunWithoutAReport) {
  testing::LogCapture log({"keldrin_core::jobs::reconcile"});
  vault.pool()->close();
  const JobContext context("reconcile", system);
  const JobResult result = reconcile_import_orphans(context);
  ASSERT_TRUE(std::holds_alternative<JobFailure>(result));
  EXPECT_EQ(std::get<JobFailure>(result).reason, "the reconciliation could not read the job list");
  EXPECT_FALSE(std::get<JobFailure>(result).permanent);
  EXPECT_TRUE(log.matching("orphan reconciliation finished").empty());
}

TEST_F(Reconciliation, TheRegisteredHandlerRunsAsTheReconciliationJob) {
  NewJob job;
  job.kind = JobKind::ReconcileOrphans;
  job.max_attempts = 1;
  const std::string id = enqueue_job(*system, job).job.id;
  JobWorker worker(system, nullptr);
  ASSERT_EQ(worker.run_cycle(), JobWorker::Cycle::RanJob);
  EXPECT_EQ(read_job_by_id(system->pool(), id)->state, "done");
}

}  // namespace
}  // namespace keldrin::jobs
