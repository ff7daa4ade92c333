// The import items of an upload: staged into a real vault's data folder, paired with the
// request's files, and queued by the real upload import.

#include <gtest/gtest.h>

#include <set>

#include "keldrin/core/records/import.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/server/staging.hpp"
#include "service_vault.hpp"

namespace keldrin::server {
namespace {

std::string b64(std::string_view text) {
  return util::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(StagedImportItemsTest, ItemsCarryTheStagedNameAndOnlyADateTheImportCanHold) {
  testing::ServiceVault vault;
  struct Case {
    std::string filename;
    std::optional<std::int64_t> modified_ms;
    std::string item_name;
    std::optional<std::int64_t> item_modified_ms;
  };
  const std::vector<Case> cases = {
      {"scan.jpg", 1'700'000'000'000, "scan.jpg", 1'700'000'000'000},
      {"last.jpg", 253'402'300'799'999, "last.jpg", 253'402'300'799'999},
      {"past.jpg", 253'402'300'800'000, "past.jpg", std::nullopt},
      {"none.jpg", std::nullopt, "none.jpg", std::nullopt},
      {"epoch.jpg", 0, "epoch.jpg", 0},
      {"before.jpg", -1, "before.jpg", std::nullopt},
  };
  std::vector<UploadFile> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files.push_back(
        {cases[i].filename, b64("bytes of file " + std::to_string(i)), cases[i].modified_ms});
  }
  // A name the cleaning changes reaches the import in its cleaned form.
  files.push_back({"../x:y.jpg", b64("climbing"), std::nullopt});
  const StagedUpload staged = stage_upload_files(vault.data_folder(), files);
  const auto items = staged_import_items(staged, files);
  ASSERT_EQ(items.size(), files.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].filename);
    EXPECT_EQ(items[i].path, staged.files[i].string());
    EXPECT_EQ(items[i].file_name, cases[i].item_name);
    EXPECT_EQ(items[i].source_modified_ms, cases[i].item_modified_ms);
    EXPECT_FALSE(items[i].content_sha256);
    EXPECT_FALSE(items[i].staging_id);
  }
  EXPECT_EQ(items.back().file_name, staged.files.back().filename().string());
  EXPECT_NE(items.back().file_name, "../x:y.jpg");

  // Paired by position: a shorter list of either side ends the pairing.
  EXPECT_EQ(staged_import_items(staged, {files[0], files[1]}).size(), 2u);
  StagedUpload fewer = staged;
  fewer.files.resize(1);
  EXPECT_EQ(staged_import_items(fewer, files).size(), 1u);
  EXPECT_TRUE(staged_import_items(StagedUpload{}, files).empty());

  // The real import takes them: one job per distinct file.
  const records::Patient created = testing::make_patient(vault.service());
  const auto outcomes =
      vault.service().import_staged_upload(created.id, items, {}, std::nullopt, std::nullopt, true);
  ASSERT_EQ(outcomes.size(), items.size());
  std::set<std::string> jobs;
  for (const auto& outcome : outcomes) jobs.insert(outcome.job_id);
  EXPECT_EQ(jobs.size(), items.size());
}

}  // namespace
}  // namespace keldrin::server
