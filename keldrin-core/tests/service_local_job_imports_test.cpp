// Imports through the job queue on a real encrypted vault: files on this machine's disk, files
// a host received (fresh and recovered after an interrupted completion), and the smart-tag step
// of a finished batch of streamed uploads.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/platform/volume.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "temp_dir.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::make_patient;
using testing::outcome;
using testing::ServiceVault;
using testing::TempDir;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::int64_t count(db::Pool& pool, const std::string& sql) {
  db::Connection connection = pool.acquire();
  return connection.query_one<std::int64_t>(sql);
}

std::string digest(const std::string& text) {
  return util::sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class LocalJobImports : public ::testing::Test {
 protected:
  LocalService& service() { return vault_.service(); }
  db::Pool& pool() { return vault_.service().pool(); }
  std::int64_t job_rows() { return count(pool(), "SELECT COUNT(*) FROM jobs"); }
  std::int64_t documents_of(const std::string& patient) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::int64_t>("SELECT COUNT(*) FROM documents WHERE patient_id = ?",
                                              patient);
  }

  // A file the host received, where its routes write them.
  records::StagedUploadItem received(const std::string& name, const std::string& content) {
    const fs::path path = vault_.data_folder() / ".upload-tmp" / util::new_uuid_v4();
    write_text(path, content);
    records::StagedUploadItem item;
    item.path = path.string();
    item.file_name = name;
    item.declared_length = content.size();
    item.recorded_sha256 = digest(content);
    return item;
  }

  // A received file whose completion was interrupted after its data was staged.
  records::StagedUploadItem recovered(const std::string& name, const std::string& content,
                                      const std::string& staging_id, bool with_data) {
    records::StagedUploadItem item;
    const fs::path folder = vault_.data_folder() / ".upload-tmp" / "jobs" / staging_id;
    if (with_data) write_text(folder / "data", content);
    item.path = (folder / "data").string();
    item.file_name = name;
    item.declared_length = content.size();
    item.staging_id = staging_id;
    item.recorded_sha256 = digest(content);
    item.content_sha256 = item.recorded_sha256;
    return item;
  }

  records::Job wait_done(const std::string& job_id) {
    return jobs::wait_for_jobs(std::chrono::milliseconds(30'000), *service().jobs(),
                               std::vector<std::string>{job_id})
        .at(0);
  }

  ServiceVault vault_;
  TempDir sources_{"keldrin-import-sources"};
};

TEST_F(LocalJobImports, LocalFilesAreTalliedWithDuplicatesSkippedAndBadFilesNamed) {
  const auto patient = make_patient(service());
  write_text(sources_ / "alpha.txt", "alpha content");
  write_text(sources_ / "beta.txt", "beta content");
  write_text(sources_ / "alpha-copy.txt", "alpha content");
  write_text(sources_ / "empty.txt", "");
  fs::create_directories(sources_ / "folder");

  const records::ImportResult first = service().import_files_for_patient(
      patient.id,
      {(sources_ / "alpha.txt").string(), (sources_ / "beta.txt").string(),
       (sources_ / "alpha-copy.txt").string(), (sources_ / "empty.txt").string(),
       (sources_ / "folder").string(), (sources_ / "folder").string() + "/",
       (sources_ / "missing.txt").string()},
      std::nullopt, {});
  EXPECT_EQ(first.imported, 2u);
  EXPECT_EQ(first.skipped, 1u);  // the copy joined the first file's job
  EXPECT_EQ(first.errors,
            (std::vector<std::string>{"empty.txt: the file is empty",
                                      "folder: could not read the source file",
                                      "unknown: could not read the source file",
                                      "missing.txt: could not read the source file"}));
  ASSERT_EQ(first.document_ids.size(), 2u);
  EXPECT_EQ(documents_of(patient.id), 2);
  const auto listed = service().list_documents(patient.id);
  std::set<std::string> names;
  for (const auto& document : listed) names.insert(document.original_filename);
  EXPECT_EQ(names, (std::set<std::string>{"alpha.txt", "beta.txt"}));

  // Content the patient already holds is skipped without an error, whatever its name.
  // (The copy above may also have become a finished duplicate, when the first file's job ended
  // before the copy was queued: count from here.)
  const std::string duplicates = "SELECT COUNT(*) FROM jobs WHERE outcome = 'deduplicated'";
  const std::int64_t duplicates_before = count(pool(), duplicates);
  write_text(sources_ / "renamed.txt", "beta content");
  const records::ImportResult again = service().import_files_for_patient(
      patient.id, {(sources_ / "renamed.txt").string()}, std::nullopt, {});
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped, 1u);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(documents_of(patient.id), 2);
  EXPECT_EQ(count(pool(), duplicates), duplicates_before + 1);

  // An empty list queues nothing once the patient checks pass.
  const records::ImportResult none =
      service().import_files_for_patient(patient.id, {}, std::nullopt, {});
  EXPECT_EQ(none.imported + none.skipped, 0u);
  EXPECT_TRUE(none.errors.empty() && none.document_ids.empty());
}

TEST_F(LocalJobImports, PicturesGetThumbnailsAndABatchGetsItsSmartTags) {
  const auto patient = make_patient(service());
  std::vector<std::string> paths;
  for (int shade : {40, 200}) {
    import::Image image;
    image.width = 4;
    image.height = 3;
    image.bands = 3;
    image.pixels.assign(36, static_cast<std::uint8_t>(shade));
    const auto png = import::encode_image(image, import::ImageFormat::Png, 90);
    const fs::path path = sources_ / ("shade-" + std::to_string(shade) + ".png");
    write_text(path, std::string(png.begin(), png.end()));
    paths.push_back(path.string());
  }
  const records::ImportResult result =
      service().import_files_for_patient(patient.id, paths, std::nullopt, {});
  EXPECT_EQ(result.imported, 2u);
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  // The thumbnail jobs the imports queued ran before the answer.
  for (const auto& document : service().list_documents(patient.id)) {
    EXPECT_TRUE(document.thumbnail_filename) << document.original_filename;
  }
  // Both are all the patient has: the batch marks them as the initial documentation.
  EXPECT_EQ(count(pool(), "SELECT COUNT(*) FROM document_tags WHERE tag_id = '" +
                              std::string(db::kInitialDocumentationTagId) + "'"),
            2);
}

TEST_F(LocalJobImports, AFileThatWouldEatIntoTheReserveIsRefusedAlone) {
  const auto patient = make_patient(service());
  write_text(sources_ / "fits.txt", "12345");
  write_text(sources_ / "too-big.txt", std::string(20, 'x'));
  records::ImportResult result;
  {
    // Ten bytes beyond the 2 GiB the database and its journal keep.
    const platform::ScopedVolumeFake volume(2'147'483'648ULL + 10, std::nullopt);
    jobs::reset_free_space_warning_for_tests();
    result = service().import_files_for_patient(
        patient.id, {(sources_ / "too-big.txt").string(), (sources_ / "fits.txt").string()},
        std::nullopt, {});
  }
  EXPECT_EQ(result.errors,
            std::vector<std::string>{"too-big.txt: not enough free space to store it; free up "
                                     "space on the clinic host and try again"});
  EXPECT_EQ(result.imported, 1u);
  EXPECT_EQ(count(pool(), "SELECT COUNT(*) FROM jobs"), 1);
}

TEST_F(LocalJobImports, LocalImportRefusalsQueueNothing) {
  const auto patient = make_patient(service());
  write_text(sources_ / "alpha.txt", "alpha content");
  const std::vector<std::string> paths{(sources_ / "alpha.txt").string()};
  const auto keyless = vault_.service_without_keys();
  const std::string unknown = util::new_uuid_v4();
  struct Case {
    const LocalService* service;
    std::string patient_id;
    std::string expected;
  };
  const std::vector<Case> cases{
      {&service(), "../" + patient.id,
       "ValidationError: Invalid patient_id: contains path traversal characters"},
      {&service(), unknown, "NotFound: Patient not found: " + unknown},
      {keyless.get(), patient.id,
       "CryptoError: this document is encrypted at rest and the file key is not loaded"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                c.service->import_files_for_patient(c.patient_id, paths, std::nullopt, {});
              }),
              c.expected);
  }
  EXPECT_EQ(job_rows(), 0);
  EXPECT_FALSE(fs::exists(vault_.data_folder() / ".upload-tmp" / "jobs") &&
               !fs::is_empty(vault_.data_folder() / ".upload-tmp" / "jobs"));
}

TEST_F(LocalJobImports, ReceivedUploadRefusalsChangeNothing) {
  const auto patient = make_patient(service());
  struct Case {
    const char* name;
    std::function<std::vector<records::StagedUploadItem>()> items;
    std::string expected;
  };
  const std::string staging = util::new_uuid_v4();
  const std::vector<Case> cases{
      {"one empty file", [&] { return std::vector{received("a.bin", "")}; },
       "ValidationError: the file is empty"},
      {"an empty file among others",
       [&] {
         return std::vector{received("a.bin", "aaa"), received("b.bin", "")};
       },
       "ValidationError: b.bin: the file is empty; nothing of this upload was imported"},
      {"recovered with another claimed digest",
       [&] {
         auto item = recovered("a.bin", "aaa", staging, true);
         item.content_sha256 = digest("bbb");
         return std::vector{received("z.bin", "zzz"), item};
       },
       "ValidationError: a recovered upload requires matching contentSha256 values"},
      {"recovered under a staging id that is no UUID",
       [&] {
         auto item = recovered("a.bin", "aaa", staging, true);
         item.staging_id = "not-a-uuid";
         return std::vector{item};
       },
       "ValidationError: a recovered upload requires a UUID staging id"},
      {"recovered under an upper-case staging id",
       [&] {
         auto item = recovered("a.bin", "aaa", staging, true);
         for (char& c : *item.staging_id) c = static_cast<char>(std::toupper(c));
         return std::vector{item};
       },
       "ValidationError: a recovered upload requires a UUID staging id"},
      {"a file outside the upload folder",
       [&] {
         write_text(sources_ / "x.bin", "xxx");
         auto item = received("x.bin", "xxx");
         item.path = (sources_ / "x.bin").string();
         return std::vector{item};
       },
       "ValidationError: a staged upload must live under the upload staging folder"},
      {"a path climbing out of the upload folder",
       [&] {
         auto item = received("x.bin", "xxx");
         item.path = (vault_.data_folder() / ".upload-tmp" / ".." / "db" / "x").string();
         return std::vector{item};
       },
       "ValidationError: a staged upload must live under the upload staging folder"},
      {"a claimed digest in capitals",
       [&] {
         auto item = received("x.bin", "xxx");
         item.content_sha256 = std::string(64, 'A');
         return std::vector{item};
       },
       "ValidationError: contentSha256 must be 64 lowercase hex characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = c.items();
    EXPECT_EQ(outcome([&] {
                service().import_staged_upload(patient.id, items, {}, std::nullopt, std::nullopt,
                                               false);
              }),
              c.expected);
    EXPECT_EQ(job_rows(), 0);
    // The received data stays where the route wrote it.
    for (const auto& item : items) {
      if (!item.staging_id && item.path.find(".upload-tmp/..") == std::string::npos) {
        EXPECT_TRUE(fs::exists(item.path)) << item.path;
      }
    }
  }
  EXPECT_EQ(outcome([&] {
              service().import_staged_upload("../x", {}, {}, std::nullopt, std::nullopt, false);
            }),
            "ValidationError: Invalid patient_id: contains path traversal characters");
}

TEST_F(LocalJobImports, RecoveredUploadsFindTheirJobAgain) {
  const auto patient = make_patient(service());
  const auto first = service().import_staged_upload(
      patient.id, {received("scan.pdf", "%PDF scan one")}, {}, std::nullopt, std::nullopt, false);
  ASSERT_EQ(first.size(), 1u);
  const std::string job_id = first[0].job_id;

  // Completing the same recovered upload twice answers the job it already has, and the job is
  // not queued again.
  const auto again = recovered("scan.pdf", "%PDF scan one", job_id, false);
  for (int round = 0; round < 2; ++round) {
    const auto outcomes =
        service().import_staged_upload(patient.id, {again}, {}, std::nullopt, std::nullopt, false);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].job_id, job_id);
  }
  const records::Job done = wait_done(job_id);
  EXPECT_EQ(done.state, "done");
  ASSERT_TRUE(done.result_document_id);
  const auto after_done =
      service().import_staged_upload(patient.id, {again}, {}, std::nullopt, std::nullopt, false);
  EXPECT_EQ(after_done.at(0).job_id, job_id);
  EXPECT_EQ(after_done.at(0).result_document_id, done.result_document_id);
  EXPECT_EQ(job_rows(), 1);
  EXPECT_EQ(documents_of(patient.id), 1);

  // Another interrupted upload of the same bytes whose data is gone: the patient holds them,
  // so it ends as a duplicate of that document rather than as lost.
  const auto held = recovered("scan copy.pdf", "%PDF scan one", util::new_uuid_v4(), false);
  const auto lost_but_held =
      service().import_staged_upload(patient.id, {held}, {}, std::nullopt, std::nullopt, false);
  EXPECT_TRUE(lost_but_held.at(0).deduplicated);
  EXPECT_EQ(lost_but_held.at(0).result_document_id, done.result_document_id);
  EXPECT_EQ(wait_done(lost_but_held.at(0).job_id).outcome, "deduplicated");
  // Its completion repeated finds that record again instead of making another.
  EXPECT_EQ(service()
                .import_staged_upload(patient.id, {held}, {}, std::nullopt, std::nullopt, false)
                .at(0)
                .job_id,
            lost_but_held.at(0).job_id);
  EXPECT_EQ(job_rows(), 2);

  // Gone and never stored: nothing can stand in for it.
  EXPECT_EQ(outcome([&] {
              service().import_staged_upload(
                  patient.id, {recovered("x.pdf", "%PDF never stored", util::new_uuid_v4(), false)},
                  {}, std::nullopt, std::nullopt, false);
            }),
            "NotFound: the uploaded file is no longer available; import it again");

  // Data still staged under a folder no job knows: it is queued now, exactly once.
  const std::string orphan = util::new_uuid_v4();
  const auto staged = recovered("y.pdf", "%PDF orphaned", orphan, true);
  const auto queued =
      service().import_staged_upload(patient.id, {staged}, {}, std::nullopt, std::nullopt, false);
  EXPECT_EQ(queued.at(0).job_id, orphan);
  EXPECT_EQ(service()
                .import_staged_upload(patient.id, {staged}, {}, std::nullopt, std::nullopt, false)
                .at(0)
                .job_id,
            orphan);
  EXPECT_EQ(wait_done(orphan).state, "done");
  EXPECT_EQ(documents_of(patient.id), 2);
}

TEST_F(LocalJobImports, ReceivedFilesAreReportedLikeALocalImport) {
  const auto patient = make_patient(service());
  const records::ImportResult result = service().import_upload_files(
      patient.id,
      {received("empty.bin", ""), received("one.txt", "same bytes"),
       received("two.txt", "same bytes"), received("three.txt", "other bytes")},
      {}, std::nullopt, std::string("batch-1"), false);
  EXPECT_EQ(result.errors, std::vector<std::string>{"empty.bin: the file is empty"});
  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.skipped, 1u);
  EXPECT_EQ(result.document_ids.size(), 2u);
  EXPECT_EQ(count(pool(),
                  "SELECT COUNT(*) FROM jobs WHERE json_extract(payload, '$.batchId') = "
                  "'batch-1'"),
            2);

  // Only empty files: reported, and nothing else is looked at (not even the patient).
  const records::ImportResult only_empty = service().import_upload_files(
      util::new_uuid_v4(), {received("e.bin", "")}, {}, std::nullopt, std::nullopt, false);
  EXPECT_EQ(only_empty.errors, std::vector<std::string>{"e.bin: the file is empty"});
  EXPECT_EQ(only_empty.imported + only_empty.skipped, 0u);
}

TEST_F(LocalJobImports, StreamedBatchSmartTagsRefuseForeignDocumentsAndChangeNothing) {
  const auto patient = make_patient(service());
  const auto other = make_patient(service(), "Berg", "Bo");
  const auto mine =
      service().import_upload_files(patient.id, {received("a.txt", "a"), received("b.txt", "b")},
                                    {}, std::nullopt, std::nullopt, true);
  const auto theirs = service().import_upload_files(other.id, {received("c.txt", "c")}, {},
                                                    std::nullopt, std::nullopt, true);
  ASSERT_EQ(mine.document_ids.size(), 2u);
  ASSERT_EQ(theirs.document_ids.size(), 1u);
  const std::string tags_sql = "SELECT COUNT(*) FROM document_tags";
  const std::int64_t before = count(pool(), tags_sql);

  // No documents: nothing to check, whatever the patient id.
  EXPECT_EQ(outcome([&] { service().finalize_streamed_import("../x", {}); }), "ok");
  EXPECT_EQ(outcome([&] {
              service().finalize_streamed_import(patient.id,
                                                 {mine.document_ids[0], theirs.document_ids[0]});
            }),
            "ValidationError: " + std::string(db::kForeignImportDocumentsText));
  EXPECT_EQ(count(pool(), tags_sql), before);
  // A document named twice counts once.
  EXPECT_EQ(outcome([&] {
              service().finalize_streamed_import(
                  patient.id, {mine.document_ids[0], mine.document_ids[1], mine.document_ids[0]});
            }),
            "ok");
  EXPECT_GT(count(pool(), tags_sql), before);
}

}  // namespace
}  // namespace keldrin::service
