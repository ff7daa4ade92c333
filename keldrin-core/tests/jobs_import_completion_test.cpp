#include "keldrin/core/jobs/import_completion.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

constexpr char kInitial[] = "b0000000-0000-0000-0000-000000000001";
constexpr char kLast[] = "b0000000-0000-0000-0000-000000000002";

class ImportCompletion : public ::testing::Test {
 protected:
  testing::TempVault vault;
  std::shared_ptr<JobSystem> system = JobSystem::create(
      vault.pool(), JobSystemOptions{vault.data_folder(), util::system_clock(), {}, {}, {}, {}});
  std::string patient = util::new_uuid_v4();

  void SetUp() override {
    auto c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
        "'1980-01-01')",
        patient);
    c.execute_batch(
        "INSERT INTO taxonomy_nodes (id, name, root, scope) VALUES ('root', 'Root', 'root', "
        "'document');"
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('a', 'A', 'root', "
        "'root', "
        "'document');"
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('b', 'B', 'root', "
        "'root', "
        "'document');"
        "INSERT INTO taxonomy_nodes (id, name, root, scope) VALUES ('proot', 'P', 'proot', "
        "'patient');"
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('p', 'P1', 'proot', "
        "'proot', "
        "'patient');");
  }
  std::string add_document(const std::string& created) {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, "
        "document_date, import_date, created_at, updated_at) VALUES (?, ?, 'a.jpg', ?, 'image', "
        "'image/jpeg', 1, "
        "'2024-01-01', '2024-01-01', ?, ?)",
        id, patient, id + ".jpg", created, created);
    return id;
  }
  std::vector<std::string> nodes(const std::string& document) {
    return db::taxonomy_tagging_repository::get_document_nodes(*vault.pool(), document).items;
  }
  std::int64_t tagged(const std::string& document, const char* tag) {
    return vault.pool()->acquire().query_one<std::int64_t>(
        "SELECT COUNT(*) FROM document_tags WHERE document_id = ? AND tag_id = ?", document, tag);
  }
};

TEST_F(ImportCompletion, AStoredDocumentGetsItsThumbnailJobTagsAndSmartTags) {
  const std::string document = add_document("2026-01-01T00:00:00.000Z");
  const std::string staging = util::new_uuid_v4();
  std::filesystem::create_directories(upload_temp_dir(vault.data_folder(), staging));
  ImportJobPayload payload;
  payload.staging = staging;
  payload.node_ids = {"a", "a", "root", "p", "unknown", "b"};
  JobRow job;
  job.owner_user_id = "u1";
  testing::LogCapture log({"keldrin_core::jobs::import"});
  const JobResult result =
      finish_import_file_job(*system, job, payload, patient, document, true, false);
  ASSERT_TRUE(std::holds_alternative<JobOutcome>(result));
  EXPECT_EQ(std::get<JobOutcome>(result).result_document_id, document);
  EXPECT_EQ(std::get<JobOutcome>(result).outcome, "created");
  EXPECT_FALSE(std::filesystem::exists(upload_temp_dir(vault.data_folder(), staging)));
  EXPECT_EQ(nodes(document), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.matching("picked=6 repeated=1 left_out=3").size(), 1u);
  const auto thumb = find_job_by_idempotency_key(system->pool(), "thumb:" + document);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->max_attempts, 3);
  EXPECT_EQ(thumb->owner_user_id, "u1");
  EXPECT_EQ(parse_thumbnail_job_payload(thumb->payload).document_id, document);
  EXPECT_EQ(tagged(document, kInitial), 1);
  EXPECT_EQ(tagged(document, kLast), 1);

  // A second run for the same document adds nothing twice and keeps the one thumbnail job.
  payload.node_ids = {"b"};
  ASSERT_TRUE(std::holds_alternative<JobOutcome>(
      finish_import_file_job(*system, job, payload, patient, document, true, true)));
  EXPECT_EQ(nodes(document), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(vault.pool()->acquire().query_one<std::int64_t>("SELECT COUNT(*) FROM jobs"), 1);
}

TEST_F(ImportCompletion, AnOlderDocumentFoundAgainDoesNotTakeTheLastAppointment) {
  const std::string older = add_document("2026-01-01T00:00:00.000Z");
  const std::string newer = add_document("2026-02-01T00:00:00.000Z");
  const std::string ids[] = {newer};
  db::tag_repository::refresh_smart_tags(*vault.pool(), patient, ids);
  ImportJobPayload payload;
  payload.staging = "not-a-uuid";
  JobRow job;
  ASSERT_TRUE(std::holds_alternative<JobOutcome>(
      finish_import_file_job(*system, job, payload, patient, older, false, true)));
  EXPECT_EQ(tagged(older, kLast), 0);
  EXPECT_EQ(tagged(newer, kLast), 1);
  EXPECT_FALSE(find_job_by_idempotency_key(system->pool(), "thumb:" + older));
}

TEST_F(ImportCompletion, ADatabaseFailureOfTheTaxonomyStepMakesTheRunRetryable) {
  const std::string document = add_document("2026-01-01T00:00:00.000Z");
  ImportJobPayload payload;
  payload.staging = util::new_uuid_v4();
  payload.node_ids = {"a"};
  JobRow job;
  vault.pool()->close();
  const JobResult result =
      finish_import_file_job(*system, job, payload, patient, document, false, false);
  ASSERT_TRUE(std::holds_alternative<JobFailure>(result));
  EXPECT_FALSE(std::get<JobFailure>(result).permanent);
  EXPECT_EQ(std::get<JobFailure>(result).reason, "taxonomy assignment failed");
}

}  // namespace
}  // namespace keldrin::jobs
