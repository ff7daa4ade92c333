#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "api_test_helpers.hpp"
#include "keldrin/core/jobs/jobs_accepted.hpp"
#include "keldrin/core/records/jobs.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::jobs {
namespace {

using api::testing::client_round_trip;

TEST(JobAnswers, WrittenAsTheJobRoutesAnswerThem) {
  records::Job queued;
  queued.id = "j1";
  queued.kind = "import_file";
  queued.state = "queued";
  queued.max_attempts = 3;
  queued.patient_id = "p";
  queued.created_at = "2026-12-18T04:00:00.000Z";
  queued.batch_id = "b";
  queued.file_index = 0;
  records::Job thumbnail = queued;
  thumbnail.kind = "generate_thumbnail";
  thumbnail.batch_id.reset();
  thumbnail.file_index.reset();
  thumbnail.progress_total = 1;

  const std::vector<std::pair<std::string, std::string>> cases = {
      // Nothing claimed yet: attempts 0, lastError and startedAt present as null; a batch
      // position of 0 is written, not left out.
      {client_round_trip(queued),
       R"({"id":"j1","kind":"import_file","state":"queued","progressDone":0,)"
       R"("progressTotal":null,"attempts":0,"maxAttempts":3,"lastError":null,"patientId":"p",)"
       R"("resultDocumentId":null,"outcome":null,"createdAt":"2026-12-18T04:00:00.000Z",)"
       R"("startedAt":null,"finishedAt":null,"batchId":"b","fileIndex":0})"},
      {client_round_trip(std::vector<records::Job>{thumbnail}),
       R"([{"id":"j1","kind":"generate_thumbnail","state":"queued","progressDone":0,)"
       R"("progressTotal":1,"attempts":0,"maxAttempts":3,"lastError":null,"patientId":"p",)"
       R"("resultDocumentId":null,"outcome":null,"createdAt":"2026-12-18T04:00:00.000Z",)"
       R"("startedAt":null,"finishedAt":null,"batchId":null,"fileIndex":null}])"},
      // The joined marks are left out when there are none.
      {jobs_accepted_to_json(JobsAccepted{}), R"({"jobIds":[]})"},
      {jobs_accepted_to_json(JobsAccepted{{"a", "b"}, {}}), R"({"jobIds":["a","b"]})"},
      {jobs_accepted_to_json(JobsAccepted{{"a", "b"}, {"b"}}),
       R"({"jobIds":["a","b"],"joinedJobIds":["b"]})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace keldrin::jobs
