#include "keldrin/core/jobs/import_jobs.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/util/sha256.hpp"

#include <fstream>
#include <thread>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "manual_clock.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

class ImportJobs : public ::testing::Test {
 protected:
  testing::TempVault vault;
  testing::ManualClock clock;
  std::shared_ptr<JobSystem> system = JobSystem::create(
      vault.pool(), JobSystemOptions{vault.data_folder(), clock.clock(), {}, {}, {}, {}});
  testing::TempDir incoming;
  std::string patient = add_patient();

  std::string add_patient() {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
        "'1980-01-01')",
        id);
    return id;
  }
  std::string add_document(const std::string& owner, const std::string& sha) {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, "
        "document_date, import_date, created_at, updated_at, content_sha256) VALUES (?, ?, "
        "'a.jpg', ?, 'image', "
        "'image/jpeg', 1, '2024-01-01', '2024-01-01', '2024-01-01', '2024-01-01', ?)",
        id, owner, id + ".jpg", sha);
    return id;
  }
  // Stages bytes under a new id, as an import door does.
  std::pair<std::string, StagedMeta> stage(std::string_view bytes, std::string name = "Scan 01.JPG",
                                           std::optional<std::string> digest = std::nullopt) {
    const std::string id = util::new_uuid_v4();
    const auto file = incoming / id;
    std::ofstream(file, std::ios::binary) << bytes;
    return {id, stage_uploaded_file(vault.data_folder(), id, file, std::move(name), {},
                                    std::move(digest))};
  }
  ImportJobRequest request(std::optional<std::string> owner = std::nullopt) {
    ImportJobRequest r;
    r.patient_id = patient;
    r.owner_user_id = std::move(owner);
    r.batch_id = "batch-1";
    return r;
  }
  JobRow row(const std::string& id) { return read_job_by_id(system->pool(), id).value(); }
  bool staged(const std::string& id) {
    return std::filesystem::exists(upload_temp_dir(vault.data_folder(), id));
  }
};

TEST_F(ImportJobs, SameBytesForTheSamePatientAreRecordedAsDuplicates) {
  const std::string document = add_document(patient, sha256_hex(std::string_view("pixels")));
  auto [id, meta] = stage("pixels");
  const CreatedImportJob created = create_import_job(4, *system, id, meta, request());
  EXPECT_TRUE(created.deduplicated);
  EXPECT_EQ(created.result_document_id, document);
  EXPECT_FALSE(staged(id));
  const JobRow r = row(created.job_id);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.outcome, "deduplicated");
  EXPECT_EQ(r.payload, R"({"batchId":"batch-1","fileIndex":4})");
  EXPECT_EQ(r.finished_at, r.created_at);
  EXPECT_FALSE(r.idempotency_key);
  EXPECT_EQ(vault.pool()->acquire().query_one<std::int64_t>(
                "SELECT COUNT(*) FROM audit_log WHERE action = 'import' AND entity_type = "
                "'document' AND entity_id = ? "
                "AND user_id IS NULL AND username IS NULL",
                document),
            1);

  // Another patient with the same bytes gets a job of its own.
  const std::string other = add_patient();
  auto [second, second_meta] = stage("pixels");
  ImportJobRequest for_other = request();
  for_other.patient_id = other;
  const CreatedImportJob job =
      create_import_job(std::nullopt, *system, second, second_meta, for_other);
  EXPECT_FALSE(job.deduplicated);
  EXPECT_EQ(job.job_id, second);
  EXPECT_EQ(row(second).idempotency_key,
            util::sha256_hex_of_pair(other, sha256_hex(std::string_view("pixels"))));
}

TEST_F(ImportJobs, ADigestThatTheBytesDoNotHaveNeverMakesADuplicate) {
  const std::string claimed = sha256_hex(std::string_view("someone else's scan"));
  add_document(patient, claimed);
  const auto staging = stage("different bytes", "x.jpg", claimed);
  EXPECT_EQ(testing::outcome(
                [&] { create_import_job(0, *system, staging.first, staging.second, request()); }),
            "ValidationError: the file does not match its content digest; send it again");
  EXPECT_EQ(vault.pool()->acquire().query_one<std::int64_t>("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_TRUE(staged(staging.first));
}

TEST_F(ImportJobs, ANewFileIsQueuedUnderItsStagingIdWithItsPayload) {
  auto receiver = system->subscribe_progress();
  auto [id, meta] = stage("new bytes", "Report.PDF");
  const CreatedImportJob created =
      create_import_job(std::nullopt, *system, id, meta, request("u1"));
  EXPECT_EQ(created.job_id, id);
  EXPECT_FALSE(created.deduplicated);
  EXPECT_TRUE(staged(id));
  const JobRow r = row(id);
  EXPECT_EQ(r.progress_total, 3);
  EXPECT_EQ(r.owner_user_id, "u1");
  const ImportJobPayload payload = parse_import_job_payload(r.payload);
  ASSERT_EQ(payload.stored_filename.size(), 36u + 4u);
  EXPECT_EQ(payload.stored_filename.substr(36), ".pdf");
  EXPECT_EQ(payload.dest, "patients/" + patient + "/originals/" + payload.stored_filename);
  EXPECT_EQ(r.payload, R"({"batchId":"batch-1","dest":")" + payload.dest +
                           R"(","fileIndex":null,"nodeIds":[],)" +
                           R"("skipSmartTags":false,"staging":")" + id + R"(","storedFilename":")" +
                           payload.stored_filename + R"("})");
  EXPECT_TRUE(
      std::holds_alternative<records::Job>(receiver.recv_until(std::chrono::steady_clock::now())));

  auto [bare, bare_meta] = stage("other bytes", "notes");
  create_import_job(std::nullopt, *system, bare, bare_meta, request());
  EXPECT_EQ(parse_import_job_payload(row(bare).payload).stored_filename.size(), 36u);
}

TEST_F(ImportJobs, ConcurrentImportsOfTheSameBytesJoinOneJob) {
  constexpr int kThreads = 6;
  std::vector<std::pair<std::string, StagedMeta>> staged_files;
  for (int i = 0; i < kThreads; ++i) staged_files.push_back(stage("same"));
  auto receiver = system->subscribe_progress();
  std::vector<CreatedImportJob> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] =
          create_import_job(i, *system, staged_files[i].first, staged_files[i].second, request());
    });
  }
  for (auto& t : threads) t.join();
  int kept = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i].job_id, results[0].job_id);
    kept += staged(staged_files[i].first) ? 1 : 0;
  }
  EXPECT_EQ(kept, 1);
  EXPECT_TRUE(staged(results[0].job_id));
  EXPECT_EQ(vault.pool()->acquire().query_one<std::int64_t>("SELECT COUNT(*) FROM jobs"), 1);
  int published = 0;
  while (
      std::holds_alternative<records::Job>(receiver.recv_until(std::chrono::steady_clock::now())))
    ++published;
  EXPECT_EQ(published, 1);
}

TEST_F(ImportJobs, AFailedImportIsRevivedUnderItsIdWithTheNewFolder) {
  auto [first, first_meta] = stage("retry me");
  create_import_job(std::nullopt, *system, first, first_meta, request());
  vault.pool()->acquire().execute(
      "UPDATE jobs SET state = 'failed', attempts = 5, last_error = 'x'");
  remove_upload_temp(vault.data_folder(), first);
  auto [again, again_meta] = stage("retry me");
  const CreatedImportJob revived =
      create_import_job(std::nullopt, *system, again, again_meta, request());
  EXPECT_EQ(revived.job_id, first);
  EXPECT_TRUE(staged(again));
  const JobRow r = row(first);
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(parse_import_job_payload(r.payload).staging, again);
}

TEST_F(ImportJobs, PayloadsReadInAnyOrderAndWriteInRecordOrder) {
  const ImportJobPayload p = parse_import_job_payload(
      R"({"storedFilename":"s","unknown":1,"dest":"d","staging":"g","runNames":["r"]})");
  EXPECT_EQ(p.staging, "g");
  EXPECT_FALSE(p.skip_smart_tags);
  EXPECT_EQ(p.run_names, std::vector<std::string>{"r"});
  EXPECT_EQ(
      import_job_payload_to_record_json(p),
      R"({"staging":"g","dest":"d","storedFilename":"s","nodeIds":[],"skipSmartTags":false,"batchId":null,)"
      R"("fileIndex":null,"runNames":["r"]})");
  EXPECT_EQ(testing::outcome([] {
              parse_import_job_payload(R"({"dest":"d","staging":"g"})");
            }).substr(0, 16),
            "ValidationError:");
  EXPECT_EQ(
      testing::outcome([] {
        parse_import_job_payload(R"({"dest":"d","dest":"e","staging":"g","storedFilename":"s"})");
      }).substr(0, 16),
      "ValidationError:");
}

TEST_F(ImportJobs, RunFilesNoDocumentUsesAreRemoved) {
  const auto folder = vault.data_folder() / "patients" / patient;
  std::filesystem::create_directories(folder / "originals");
  std::filesystem::create_directories(folder / "thumbnails");
  const std::string used = add_document(patient, "x") + ".jpg";
  for (const std::string& name : {used, std::string("b.jpg"), std::string("c.png")}) {
    std::ofstream(folder / "originals" / name) << "x";
  }
  std::ofstream(folder / "thumbnails" / (used.substr(0, 36) + "_thumb.jpg")) << "x";
  std::ofstream(folder / "thumbnails" / "b_thumb.jpg") << "x";
  const std::vector<std::string> names = {used, "b.jpg", "c.png", "../escape", "missing.jpg"};
  EXPECT_EQ(remove_unreferenced_run_files(*vault.pool(), vault.data_folder(), patient, names),
            (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_TRUE(std::filesystem::exists(folder / "originals" / used));
  EXPECT_FALSE(std::filesystem::exists(folder / "originals" / "b.jpg"));
  EXPECT_EQ(remove_unreferenced_run_files(*vault.pool(), vault.data_folder(), "..", names),
            (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  const std::pair<std::string, bool> unsafe[] = {
      {"", true},         {"a/b", true},     {"a:b", true},   {"...", true},      {"con", true},
      {"Com1.txt", true}, {"LPT9 .x", true}, {"com0", false}, {"console", false}, {"a.b", false}};
  for (const auto& [name, refused] : unsafe)
    EXPECT_EQ(has_path_separator_chars(name), refused) << name;
}

}  // namespace
}  // namespace keldrin::jobs
