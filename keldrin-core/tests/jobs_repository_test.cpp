#include "keldrin/core/jobs/job_repository.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "manual_clock.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

using namespace std::chrono_literals;

class JobRepository : public ::testing::Test {
 protected:
  testing::TempVault vault;
  testing::ManualClock clock;
  db::Pool& pool() { return *vault.pool(); }

  std::string add_patient() {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
        "'1980-01-01')",
        id);
    return id;
  }
  std::string add_document(const std::string& patient, const std::string& sha,
                           const std::string& created) {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, "
        "document_date, import_date, created_at, updated_at, content_sha256) VALUES (?, ?, "
        "'a.jpg', ?, 'image', "
        "'image/jpeg', 1, '2024-01-01', '2024-01-01', ?, ?, ?)",
        id, patient, id + ".jpg", created, created, sha);
    return id;
  }
  void set_state(const std::string& id, std::string_view state,
                 std::optional<std::string> worker = std::nullopt,
                 std::optional<std::string> lease = std::nullopt) {
    vault.pool()->acquire().execute(
        "UPDATE jobs SET state = ?, worker_id = ?, lease_until = ? WHERE id = ?", state, worker,
        lease, id);
  }
  JobRow row(const std::string& id) { return read_job_by_id(pool(), id).value(); }
};

NewJob keyed(std::string key, RevivePolicy revive, std::string payload = R"({"v":1})") {
  NewJob job;
  job.kind = JobKind::GenerateThumbnail;
  job.payload = std::move(payload);
  job.idempotency_key = std::move(key);
  job.revive = revive;
  return job;
}

TEST_F(JobRepository, InsertStampsTimesAndFinishedStatesFinishAtCreation) {
  NewJob job;
  job.progress_total = 3;
  job.owner_user_id = "u1";
  auto queued =
      insert_job(pool(), "a", job, JobState::Queued, std::nullopt, std::nullopt, clock.clock());
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->created_at, clock.text());
  EXPECT_FALSE(queued->finished_at);
  EXPECT_EQ(queued->progress_done, 0);
  EXPECT_EQ(queued->progress_total, 3);
  EXPECT_EQ(queued->max_attempts, 5);
  EXPECT_EQ(queued->state, "queued");

  const std::string patient = add_patient();
  const std::string document = add_document(patient, "ab", "2024-01-01T00:00:00.000Z");
  job.patient_id = patient;
  auto done = insert_job(pool(), "b", job, JobState::Done, document, "deduplicated", clock.clock());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->finished_at, done->created_at);
  EXPECT_EQ(done->outcome, "deduplicated");
  EXPECT_EQ(done->result_document_id, document);

  // The id is taken: refused as a value, not an error, and nothing changes.
  EXPECT_FALSE(
      insert_job(pool(), "a", job, JobState::Queued, std::nullopt, std::nullopt, clock.clock()));
  EXPECT_EQ(row("a").patient_id, std::nullopt);
}

TEST_F(JobRepository, RowsFollowTheirPatientAndLetGoOfDeletedDocuments) {
  const std::string patient = add_patient();
  const std::string document = add_document(patient, "ab", "2024-01-01T00:00:00.000Z");
  NewJob job;
  job.patient_id = patient;
  ASSERT_TRUE(insert_job(pool(), "j1", job, JobState::Done, document, "created", clock.clock()));
  vault.pool()->acquire().execute("DELETE FROM documents WHERE id = ?", document);
  EXPECT_EQ(row("j1").result_document_id, std::nullopt);
  vault.pool()->acquire().execute("DELETE FROM patients WHERE id = ?", patient);
  EXPECT_FALSE(read_job_by_id(pool(), "j1"));
}

TEST_F(JobRepository, CreateUnderAKeyJoinsOrRevivesAsThePolicySays) {
  struct Case {
    RevivePolicy policy;
    std::string state;
    bool revived;
  };
  const Case cases[] = {
      {RevivePolicy::Never, "failed", false},
      {RevivePolicy::Never, "done", false},
      {RevivePolicy::IfFinished, "queued", false},
      {RevivePolicy::IfFinished, "running", false},
      {RevivePolicy::IfFinished, "done", true},
      {RevivePolicy::IfFinished, "failed", true},
      {RevivePolicy::IfFinished, "cancelled", true},
      {RevivePolicy::IfFailedOrCancelled, "done", false},
      {RevivePolicy::IfFailedOrCancelled, "failed", true},
      {RevivePolicy::IfFailedOrCancelled, "cancelled", true},
      {RevivePolicy::IfFailedOrCancelled, "running", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " policy " + std::to_string(static_cast<int>(c.policy)));
    const std::string key = "key-" + std::to_string(++n);
    const std::string first_id = "first-" + std::to_string(n);
    NewJob original = keyed(key, c.policy, R"({"v":1})");
    original.max_attempts = 3;
    original.progress_total = 9;
    auto created = create_job(pool(), first_id, original, clock.clock());
    ASSERT_TRUE(created.fresh);
    vault.pool()->acquire().execute(
        "UPDATE jobs SET state = ?, attempts = 2, progress_done = 4, last_error = 'x', finished_at "
        "= ?, "
        "started_at = ?, outcome = 'created' WHERE id = ?",
        c.state, clock.text(), clock.text(), first_id);
    const JobRow before = row(first_id);

    clock.advance(1s);
    NewJob again = keyed(key, c.policy, R"({"v":2})");
    again.owner_user_id = "u2";
    again.max_attempts = 7;
    auto second = create_job(pool(), "second-" + std::to_string(n), again, clock.clock());
    EXPECT_EQ(second.row.id, first_id);
    EXPECT_EQ(second.fresh, c.revived);
    const JobRow after = row(first_id);
    if (c.revived) {
      EXPECT_EQ(after.state, "queued");
      EXPECT_EQ(after.payload, R"({"v":2})");
      EXPECT_EQ(after.owner_user_id, "u2");
      EXPECT_EQ(after.max_attempts, 7);
      EXPECT_EQ(after.progress_total, std::nullopt);
      EXPECT_EQ(after.attempts, 0);
      EXPECT_EQ(after.progress_done, 0);
      EXPECT_FALSE(after.last_error || after.finished_at || after.started_at || after.outcome);
      EXPECT_EQ(after.created_at, before.created_at);
      EXPECT_EQ(after.kind, before.kind);
    } else {
      EXPECT_EQ(after.state, before.state);
      EXPECT_EQ(after.payload, before.payload);
      EXPECT_EQ(after.attempts, before.attempts);
    }
    EXPECT_FALSE(read_job_by_id(pool(), "second-" + std::to_string(n)));
  }
}

TEST_F(JobRepository, IdCollisionWithoutKeyIsAConflictAndChangesNothing) {
  NewJob job;
  ASSERT_TRUE(create_job(pool(), "same", job, clock.clock()).fresh);
  set_state("same", "done");
  EXPECT_EQ(testing::outcome([&] { create_job(pool(), "same", job, clock.clock()); }),
            "Conflict: a job with this id already exists");
  EXPECT_EQ(row("same").state, "done");
}

TEST_F(JobRepository, ConcurrentCreatorsOfOneKeyGetOneJob) {
  constexpr int kThreads = 8;
  std::vector<CreatedJob> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = create_job(pool(), util::new_uuid_v4(), keyed("race", RevivePolicy::IfFinished),
                              clock.clock());
    });
  }
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& r : results) {
    fresh += r.fresh ? 1 : 0;
    EXPECT_EQ(r.row.id, results[0].row.id);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(vault.pool()->acquire().query_one<std::int64_t>("SELECT COUNT(*) FROM jobs"), 1);
}

TEST_F(JobRepository, PlainRetryTakesOnlyFailedOrCancelledJobs) {
  for (std::string state : {"queued", "running", "done", "failed", "cancelled"}) {
    SCOPED_TRACE(state);
    const std::string id = "r-" + state;
    ASSERT_TRUE(create_job(pool(), id, NewJob{}, clock.clock()).fresh);
    vault.pool()->acquire().execute(
        "UPDATE jobs SET state = ?, attempts = 5, last_error = 'boom', started_at = 'x', "
        "finished_at = 'y', "
        "outcome = NULL WHERE id = ?",
        state, id);
    auto requeued = requeue_job(pool(), id, nullptr);
    const bool accepted = state == "failed" || state == "cancelled";
    EXPECT_EQ(requeued.has_value(), accepted);
    const JobRow now = row(id);
    EXPECT_EQ(now.state, accepted ? "queued" : state);
    EXPECT_EQ(now.attempts, accepted ? 0 : 5);
    EXPECT_EQ(now.last_error.has_value(), !accepted);
  }
}

TEST_F(JobRepository, FailAndLeaseSweepRespectTheHolder) {
  ASSERT_TRUE(create_job(pool(), "held", NewJob{}, clock.clock()).fresh);
  set_state("held", "running", "w-new", "2026-01-01T00:02:00.000Z");
  EXPECT_FALSE(fail_job(pool(), "held", "w-old", "boom", clock.clock()));
  EXPECT_EQ(row("held").state, "running");
  EXPECT_TRUE(fail_job(pool(), "held", "w-new", "boom", clock.clock()));
  const JobRow failed = row("held");
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.last_error, "boom");
  EXPECT_EQ(failed.finished_at, clock.text());
  EXPECT_EQ(failed.worker_id, "w-new");
  EXPECT_FALSE(failed.lease_until);

  struct Lease {
    std::string id;
    std::optional<std::string> lease;
    std::optional<std::string> last_error;
    bool requeued;
    std::string error_after;
  };
  const Lease leases[] = {
      {"live", "2026-01-01T00:05:00.000Z", std::nullopt, false, ""},
      {"expired", "2026-01-01T00:00:59.999Z", std::nullopt, true,
       "the worker stopped before finishing; retried"},
      {"expired-with-error", "2026-01-01T00:00:00.000Z", "earlier", true, "earlier"},
      {"no-lease", std::nullopt, std::nullopt, true,
       "the worker stopped before finishing; retried"},
  };
  for (const Lease& l : leases) {
    ASSERT_TRUE(create_job(pool(), l.id, NewJob{}, clock.clock()).fresh);
    vault.pool()->acquire().execute(
        "UPDATE jobs SET state = 'running', attempts = 2, worker_id = 'w', lease_until = ?, "
        "last_error = ? "
        "WHERE id = ?",
        l.lease, l.last_error, l.id);
  }
  EXPECT_EQ(requeue_expired_leases(pool(), "2026-01-01T00:01:00.000Z"), 3);
  for (const Lease& l : leases) {
    SCOPED_TRACE(l.id);
    const JobRow r = row(l.id);
    EXPECT_EQ(r.state, l.requeued ? "queued" : "running");
    EXPECT_EQ(r.attempts, 2);
    if (l.requeued) {
      EXPECT_EQ(r.last_error, l.error_after);
      EXPECT_FALSE(r.worker_id);
    }
  }
}

TEST_F(JobRepository, DuplicateLookupFindsThePatientsOldestDocument) {
  const std::string patient = add_patient();
  const std::string other = add_patient();
  add_document(patient, "sha-x", "2024-02-01T00:00:00.000Z");
  const std::string oldest = add_document(patient, "sha-x", "2024-01-01T00:00:00.000Z");
  add_document(other, "sha-y", "2023-01-01T00:00:00.000Z");
  EXPECT_EQ(find_document_by_content_hash(pool(), patient, "sha-x"), oldest);
  EXPECT_EQ(find_document_by_content_hash(pool(), patient, "sha-y"), std::nullopt);
  EXPECT_EQ(find_document_by_content_hash(pool(), other, "sha-x"), std::nullopt);
}

TEST(JobLists, JoinedIdsFollowTheRequestOrder) {
  auto job = [](std::string id, std::optional<std::string> owner) {
    JobRow row;
    row.id = std::move(id);
    row.owner_user_id = std::move(owner);
    return row;
  };
  const std::vector<JobRow> rows = {job("c", "me"), job("a", "other"), job("d", std::nullopt)};
  const std::vector<std::string> requested = {"a", "b", "c", "d", "a"};
  EXPECT_EQ(joined_job_ids(rows, requested, "me"), (std::vector<std::string>{"a", "d", "a"}));
}

TEST(JobLists, NewestFirstThenHigherRowid) {
  auto listed = [](std::string id, std::string created, std::int64_t rowid) {
    ListedJobRow row;
    row.row.id = std::move(id);
    row.row.created_at = std::move(created);
    row.list_rowid = rowid;
    return row;
  };
  std::vector<ListedJobRow> rows = {listed("old", "2026-01-01T00:00:00.000Z", 9),
                                    listed("tie-low", "2026-01-02T00:00:00.000Z", 3),
                                    listed("tie-high", "2026-01-02T00:00:00.000Z", 4)};
  sort_jobs_newest_first(rows);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.row.id);
  EXPECT_EQ(order, (std::vector<std::string>{"tie-high", "tie-low", "old"}));
}

TEST(JobLists, FurtherReadSkipsRowsAlreadyListed) {
  auto listed = [](std::string id, std::int64_t rowid) {
    ListedJobRow row;
    row.row.id = std::move(id);
    row.list_rowid = rowid;
    return row;
  };
  struct Case {
    std::set<std::int64_t> already;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b", "c"}},
      {{2}, {"a", "c"}},
      {{1, 3, 99}, {"b"}},
      {{1, 2, 3}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ListedJobRow> rows = {listed("a", 1), listed("b", 2), listed("c", 3)};
    std::vector<std::string> kept;
    for (const auto& r : skip_listed_rows(std::move(rows), c.already)) kept.push_back(r.row.id);
    EXPECT_EQ(kept, c.kept) << "listed " << c.already.size();
  }
}

}  // namespace
}  // namespace keldrin::jobs
