// Reading and retrying one's jobs through the local service on a real encrypted vault: another
// user's job answers like a missing one, only failed or cancelled jobs go back to the queue,
// and an import is retried only while its file is still there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "wait.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::make_patient;
using testing::outcome;

constexpr const char* kNotFound = "NotFound: Task not found";
constexpr const char* kNotRetryable =
    "ValidationError: Only a failed or cancelled task can be retried.";
constexpr const char* kFileGone =
    "ValidationError: This task cannot be retried: the file is no longer available. Import it "
    "again.";

struct JobRowSpec {
  const char* kind = "generate_thumbnail";
  const char* state = "failed";
  std::string payload = "{}";
  std::optional<std::string> owner;
};

class LocalJobRetry : public ::testing::Test {
 protected:
  LocalService& service() { return vault_.service(); }
  db::Pool& pool() { return vault_.service().pool(); }
  // Keeps the on-demand runner from starting, so a requeued job stays as the retry left it.
  void hold_runner() { service().jobs()->runner_starting = true; }

  std::string add_job(const JobRowSpec& spec) {
    const std::string id = util::new_uuid_v4();
    db::Connection connection = pool().acquire();
    connection.execute(
        "INSERT INTO jobs (id, kind, state, payload, owner_user_id, created_at, attempts, "
        "max_attempts, last_error, result_document_id, outcome, finished_at) VALUES (?, ?, ?, ?, "
        "?, '2026-01-01T00:00:00.000Z', 3, 3, 'decoding failed', ?, 'created', "
        "'2026-01-01T00:00:01.000Z')",
        id, spec.kind, spec.state, spec.payload, spec.owner, kept_document_);
    return id;
  }
  std::string state_of(const std::string& id) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::string>("SELECT state FROM jobs WHERE id = ?", id);
  }
  // A file the host received, where its routes write them.
  records::StagedUploadItem received(const std::string& name, const std::string& content) {
    const fs::path path = vault_.data_folder() / ".upload-tmp" / util::new_uuid_v4();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    records::StagedUploadItem item;
    item.path = path.string();
    item.file_name = name;
    item.declared_length = content.size();
    return item;
  }

  testing::ServiceVault vault_;
  // The result a retry must keep: a real document (the column refers to documents).
  std::string kept_document_ = testing::store_document(vault_, make_patient(vault_.service()).id,
                                                       "kept.txt", std::vector<std::uint8_t>{'k'})
                                   .id;
};

TEST_F(LocalJobRetry, AnotherUsersJobAnswersLikeAMissingOne) {
  const std::string alices = add_job({.owner = "alice"});
  const std::string ownerless = add_job({});
  struct Case {
    const char* user;  // nullptr: a caller without an account
    bool sees_all;
    std::string job_id;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"alice", false, alices, "ok"},
      {"bob", false, alices, kNotFound},
      {nullptr, false, alices, kNotFound},
      {nullptr, false, ownerless, "ok"},
      {"alice", false, ownerless, kNotFound},
      {"bob", true, alices, "ok"},
      {nullptr, true, ownerless, "ok"},
      {"alice", true, "not-a-uuid", kNotFound},
      {"alice", true, util::new_uuid_v4(), kNotFound},
  };
  hold_runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id + " " + (c.user ? c.user : "(no account)"));
    records::JobCaller viewer;
    if (c.user) viewer.user_id = c.user;
    viewer.sees_all_jobs = c.sees_all;
    EXPECT_EQ(outcome([&] { service().get_job(c.job_id, viewer); }), c.expected);
    // A retry sees exactly what a read sees.
    const std::string retried = outcome([&] { service().retry_job(c.job_id, viewer); });
    if (c.expected == "ok") {
      EXPECT_EQ(retried, "ok");
      EXPECT_EQ(state_of(c.job_id), "queued");
      db::Connection connection = pool().acquire();
      connection.execute("UPDATE jobs SET state = 'failed' WHERE id = ?", c.job_id);
    } else {
      EXPECT_EQ(retried, c.expected);
    }
  }
  EXPECT_EQ(state_of(alices), "failed");
}

TEST_F(LocalJobRetry, OnlyFailedOrCancelledJobsWhoseFilesRemainAreRequeued) {
  hold_runner();
  const records::JobCaller admin{std::nullopt, true};
  const std::string staged = util::new_uuid_v4();
  const fs::path staged_folder = vault_.data_folder() / ".upload-tmp" / "jobs" / staged;
  fs::create_directories(staged_folder);
  std::ofstream(staged_folder / "data", std::ios::binary) << "bytes";
  jobs::StagedMeta meta;
  meta.original_filename = "a.txt";
  meta.content_sha256 = std::string(64, '0');
  meta.declared_length = 5;
  jobs::write_staging_meta(staged_folder, meta);
  const auto import_payload = [](const std::string& staging, bool with_document) {
    std::string payload = R"({"staging":")" + staging +
                          R"(","dest":"patients/p/originals/x.txt","storedFilename":"x.txt")";
    if (with_document) payload += R"(,"documentId":"d0000000-0000-4000-8000-000000000001")";
    return payload + "}";
  };
  struct Case {
    const char* what;
    JobRowSpec job;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a finished job", {.state = "done"}, kNotRetryable},
      {"a queued job", {.state = "queued"}, kNotRetryable},
      {"a running job", {.state = "running"}, kNotRetryable},
      {"a failed thumbnail needs no file", {}, "ok"},
      {"a cancelled thumbnail", {.state = "cancelled"}, "ok"},
      {"an import whose staging folder is gone",
       {.kind = "import_file", .payload = import_payload(util::new_uuid_v4(), false)},
       kFileGone},
      {"an import whose staging name leaves the folder",
       {.kind = "import_file", .payload = import_payload("../../db", false)},
       kFileGone},
      {"an import that already made its document",
       {.kind = "import_file", .payload = import_payload(util::new_uuid_v4(), true)},
       "ok"},
      {"an import whose file is still staged",
       {.kind = "import_file", .payload = import_payload(staged, false)},
       "ok"},
      {"an import whose payload does not read",
       {.kind = "import_file", .payload = "{\"staging\":"},
       "ValidationError: This task cannot be retried."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = add_job(c.job);
    EXPECT_EQ(outcome([&] { service().retry_job(id, admin); }), c.expected);
    if (c.expected != "ok") {
      EXPECT_EQ(state_of(id), c.job.state);
      continue;
    }
    const records::Job job = service().get_job(id, admin);
    EXPECT_EQ(job.state, "queued");
    EXPECT_EQ(job.attempts, 0);
    EXPECT_FALSE(job.last_error);
    EXPECT_FALSE(job.finished_at);
    EXPECT_EQ(job.result_document_id, kept_document_);
    EXPECT_EQ(job.outcome, "created");
    // A second retry finds it queued.
    EXPECT_EQ(outcome([&] { service().retry_job(id, admin); }), kNotRetryable);
  }
}

TEST_F(LocalJobRetry, ARetriedImportRunsAgainWhileACancelledOnesFileIsGone) {
  const auto patient = make_patient(service());
  const records::JobCaller admin{std::nullopt, true};
  hold_runner();
  const auto queued = service().import_staged_upload(
      patient.id, {received("a.txt", "first file"), received("b.txt", "second file")}, {},
      std::nullopt, std::nullopt, false);
  ASSERT_EQ(queued.size(), 2u);

  // Cancelling gives the staged file up; a retry then has nothing to import.
  service().cancel_job(queued[0].job_id, admin);
  EXPECT_EQ(outcome([&] { service().retry_job(queued[0].job_id, admin); }), kFileGone);
  EXPECT_EQ(state_of(queued[0].job_id), "cancelled");

  // A failed attempt keeps its file: the retry starts the runner and the import completes.
  {
    db::Connection connection = pool().acquire();
    connection.execute(
        "UPDATE jobs SET state = 'failed', attempts = 5, last_error = 'x' WHERE id = ?",
        queued[1].job_id);
  }
  service().jobs()->runner_starting = false;
  // (The answer may already show the job claimed: the runner starts before it is read.)
  service().retry_job(queued[1].job_id, admin);
  EXPECT_TRUE(testing::eventually([&] { return state_of(queued[1].job_id) == "done"; }));
  const auto documents = service().list_documents(patient.id);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].original_filename, "b.txt");
}

}  // namespace
}  // namespace keldrin::service
