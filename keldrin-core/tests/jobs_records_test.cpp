#include "keldrin/core/jobs/job_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "keldrin/core/util/json_value.hpp"

namespace keldrin::jobs {
namespace {

TEST(JobRecords, KindAndStateTextsMatchByteForByte) {
  struct Case {
    std::string text;
    bool kind;
    bool state;
  };
  const Case cases[] = {
      {"import_file", true, false},
      {"generate_thumbnail", true, false},
      {"generate_preview", true, false},
      {"verify_backup", true, false},
      {"reconcile_orphans", true, false},
      {"queued", false, true},
      {"running", false, true},
      {"done", false, true},
      {"failed", false, true},
      {"cancelled", false, true},
      {"Import_file", false, false},
      {" import_file", false, false},
      {"import_file ", false, false},
      {"", false, false},
      {"DONE", false, false},
      {"canceled", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto kind = job_kind_from_name(c.text);
    const auto state = parse_job_state(c.text);
    EXPECT_EQ(kind.has_value(), c.kind);
    EXPECT_EQ(state.has_value(), c.state);
    if (kind) {
      EXPECT_EQ(job_kind_text(*kind), c.text);
    }
    if (state) {
      EXPECT_EQ(job_state_text(*state), c.text);
    }
  }
}

TEST(JobRecords, BatchAndFileIndexComeOnlyFromWellTypedPayloadMembers) {
  struct Case {
    std::string payload;
    std::optional<std::string> batch;
    std::optional<std::uint32_t> index;
  };
  const Case cases[] = {
      {R"({"batchId":"b-1","fileIndex":7})", "b-1", 7},
      {R"({"fileIndex":4294967295})", std::nullopt, 4294967295u},
      {R"({"fileIndex":4294967296})", std::nullopt, std::nullopt},
      {R"({"fileIndex":-1})", std::nullopt, std::nullopt},
      {R"({"fileIndex":2.0})", std::nullopt, std::nullopt},
      {R"({"batchId":12})", std::nullopt, std::nullopt},
      {R"(["b-1",7])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    JobRow row;
    row.id = "j";
    row.kind = "import_file";
    row.state = "queued";
    row.payload = c.payload;
    row.attempts = 2;
    row.max_attempts = 5;
    row.created_at = "2026-01-01T00:00:00.000Z";
    const records::Job job = job_from_row_fields(row);
    EXPECT_EQ(job.batch_id, c.batch);
    EXPECT_EQ(job.file_index, c.index);
    EXPECT_EQ(job.attempts, 2);
    EXPECT_EQ(job.max_attempts, 5);
  }
}

TEST(JobRecords, RequestedJobsComeBackInRequestOrderWithGoneOnesAsCancelled) {
  std::unordered_map<std::string, JobRow> rows;
  for (const char* id : {"j-a", "j-b", "j-unasked"}) {
    JobRow row;
    row.id = id;
    row.kind = "import_file";
    row.state = "running";
    row.payload = std::string(R"({"batchId":"batch-)") + id + R"("})";
    row.created_at = "2026-01-01T00:00:00.000Z";
    rows.emplace(id, row);
  }
  const std::vector<std::string> asked = {"j-b", "j-gone", "j-a", "j-b"};
  const std::vector<records::Job> jobs = jobs_in_request_order(asked, rows);
  ASSERT_EQ(jobs.size(), asked.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i]);
    EXPECT_EQ(jobs[i].id, asked[i]);
    const bool gone = asked[i] == "j-gone";
    EXPECT_EQ(jobs[i].state, gone ? "cancelled" : "running");
    EXPECT_EQ(jobs[i].batch_id,
              gone ? std::nullopt : std::optional<std::string>("batch-" + asked[i]));
    EXPECT_EQ(jobs[i].last_error.has_value(), gone);
  }
  EXPECT_TRUE(jobs_in_request_order({}, rows).empty());
}

TEST(JobRecords, JsonWritesEveryKeyInOrderAndReadsBack) {
  records::Job bare = job_gone_outcome("gone-1");
  const std::string text = job_to_json(bare);
  const json::Value value = json::parse(text);
  ASSERT_EQ(value.type(), json::Type::Object);
  const std::vector<std::string> expected_keys = {
      "id",          "kind",       "state",     "progressDone",     "progressTotal", "attempts",
      "maxAttempts", "lastError",  "patientId", "resultDocumentId", "outcome",       "createdAt",
      "startedAt",   "finishedAt", "batchId",   "fileIndex"};
  std::vector<std::string> keys;
  for (const auto& member : value.members()) keys.push_back(member.key);
  EXPECT_EQ(keys, expected_keys);
  EXPECT_TRUE(value.find("patientId")->is_null());
  EXPECT_TRUE(value.find("fileIndex")->is_null());
  EXPECT_EQ(value.find("state")->as_string(), "cancelled");
  EXPECT_EQ(value.find("lastError")->as_string(), "the job no longer exists");

  records::Job full = bare;
  full.kind = "generate_thumbnail";
  full.progress_total = 3;
  full.batch_id = "b";
  full.file_index = 4294967295u;
  full.started_at = "2026-01-01T00:00:00.000Z";
  const records::Job back = job_from_json(job_to_json(full));
  EXPECT_EQ(back.kind, full.kind);
  EXPECT_EQ(back.progress_total, full.progress_total);
  EXPECT_EQ(back.batch_id, full.batch_id);
  EXPECT_EQ(back.file_index, full.file_index);
  EXPECT_EQ(back.started_at, full.started_at);
}

TEST(JobRecords, GaugeShowsFiveStatesInOrderAndIgnoresOtherTexts) {
  const std::string header =
      "# HELP kd_jobs Background jobs (imports, thumbnails, reconciliation) by state.\n# TYPE "
      "kd_jobs gauge\n";
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    std::string lines;
  };
  const Case cases[] = {
      {{},
       "kd_jobs{state=\"queued\"} 0\nkd_jobs{state=\"running\"} 0\nkd_jobs{state=\"done\"} 0\n"
       "kd_jobs{state=\"failed\"} 0\nkd_jobs{state=\"cancelled\"} 0\n"},
      {{{"done", 12}, {"bogus", 4}, {"queued", 3}, {"done", 99}, {"Failed", 8}},
       "kd_jobs{state=\"queued\"} 3\nkd_jobs{state=\"running\"} 0\nkd_jobs{state=\"done\"} 12\n"
       "kd_jobs{state=\"failed\"} 0\nkd_jobs{state=\"cancelled\"} 0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_job_gauge(c.counts), header + c.lines);
}

}  // namespace
}  // namespace keldrin::jobs
