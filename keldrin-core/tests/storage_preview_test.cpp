#include "keldrin/core/storage/preview.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

using documenttest::add_patient;
using documenttest::new_document;

struct Row {
  int state;
  std::int64_t generation;
};

Row row_of(db::Pool& pool, const std::string& id) {
  db::Connection c = pool.acquire();
  return {static_cast<int>(
              c.query_one<std::int64_t>("SELECT preview_state FROM documents WHERE id = ?", id)),
          c.query_one<std::int64_t>("SELECT edit_generation FROM documents WHERE id = ?", id)};
}

void set_row(db::Pool& pool, const std::string& id, int state, std::int64_t generation) {
  db::Connection c = pool.acquire();
  c.execute("UPDATE documents SET preview_state = ?, edit_generation = ? WHERE id = ?", state,
            generation, id);
}

class Preview : public ::testing::Test {
 protected:
  testing::TempVault vault_;
  std::string patient_ = add_patient(*vault_.pool());
};

TEST_F(Preview, RegenerationRecordsOnlyWhileNoLaterEditBegan) {
  const auto doc = db::document_repository::create_with_new_id(
      vault_.pool(), new_document(patient_, "jpg", "abc-1.jpg"));
  struct Case {
    std::string what;
    int state_before;
    std::int64_t row_generation;
    std::int64_t caller_generation;
    std::optional<std::string> work_answer;  // nullopt: the image needs no preview
    bool work_throws;
    bool recorded;
    int state_after;
  };
  const std::vector<Case> cases = {
      {"preview written", 0, 3, 3, "abc-1_preview.jpg", false, true, 1},
      {"image small enough", 0, 3, 3, std::nullopt, false, true, 2},
      {"a later edit began", 0, 4, 3, "abc-1_preview.jpg", false, false, 0},
      {"row no longer pending", 2, 3, 3, "abc-1_preview.jpg", false, false, 2},
      {"work failed", 0, 3, 3, std::nullopt, true, false, 0},
  };
  for (const Case& c : cases) {
    set_row(*vault_.pool(), doc.id, c.state_before, c.row_generation);
    testing::LogCapture log({"keldrin_core::storage::preview"});
    PreviewRegeneration request{vault_.pool(), vault_.data_folder(), patient_, doc.id, "abc-1.jpg",
                                nullptr,       c.caller_generation};
    std::filesystem::path seen_original;
    const bool recorded = regenerate_document_preview(
        request,
        [&](const std::filesystem::path& original, const std::filesystem::path& previews,
            const std::string&, const FileKeySet*) -> std::optional<std::string> {
          seen_original = original;
          EXPECT_EQ(previews, vault_.data_folder() / "patients" / patient_ / "previews");
          if (c.work_throws) throw AppError::io("Failed to decode image: bad data");
          return c.work_answer;
        });
    EXPECT_EQ(recorded, c.recorded) << c.what;
    EXPECT_EQ(row_of(*vault_.pool(), doc.id).state, c.state_after) << c.what;
    EXPECT_EQ(seen_original,
              vault_.data_folder() / "patients" / patient_ / "originals" / "abc-1.jpg");
    if (c.work_throws) {
      EXPECT_EQ(
          log.matching(
                 "preview: regeneration failed for abc-1.jpg: IO error: Failed to decode image")
              .size(),
          1u)
          << log.all_text();
    }
  }
}

TEST_F(Preview, MissingPreviewGoesBackToPending) {
  const auto exact = db::document_repository::create_with_new_id(
      vault_.pool(), new_document(patient_, "jpg", "Scan-1.jpg"));
  const auto longer = db::document_repository::create_with_new_id(
      vault_.pool(), new_document(patient_, "jpg", "Scan-10.jpg"));
  const auto bare = db::document_repository::create_with_new_id(
      vault_.pool(), new_document(patient_, "jpg", "noext"));
  for (const auto* d : {&exact, &longer, &bare}) set_row(*vault_.pool(), d->id, 1, 0);

  struct Case {
    std::string name;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"_preview.jpg", std::nullopt},        // empty stem
      {"Scan_1_preview.jpg", std::nullopt},  // '_' is not allowed in a stem
      {"Scan.1_preview.jpg", std::nullopt},  // nor '.'
      {"Sc\xc3\xa4n_preview.jpg", std::nullopt},
      {"Scan-1_PREVIEW.jpg", std::nullopt},  // the suffix is case-sensitive
      {"Scan_preview.jpg", std::nullopt},    // a prefix of a name is no match
      {"scan-1_preview.jpg", exact.id},      // the LIKE part ignores ASCII case
      {"Scan-1_preview.jpg", std::nullopt},  // already reset by the line above
      {"noext_preview.jpg", bare.id},        // equal to the stem
  };
  for (const Case& c : cases) {
    const auto reset = reset_missing_preview_state(*vault_.pool(), patient_, c.name);
    EXPECT_EQ(reset ? std::optional<std::string>(reset->document_id) : std::nullopt, c.found)
        << c.name;
  }
  EXPECT_EQ(row_of(*vault_.pool(), exact.id).state, 0);
  EXPECT_EQ(row_of(*vault_.pool(), longer.id).state, 1);
  EXPECT_EQ(row_of(*vault_.pool(), bare.id).state, 0);
  // Another patient's rows are never touched.
  EXPECT_EQ(reset_missing_preview_state(*vault_.pool(), add_patient(*vault_.pool()),
                                        "Scan-10_preview.jpg"),
            std::nullopt);
  EXPECT_EQ(row_of(*vault_.pool(), longer.id).state, 1);
}

}  // namespace
}  // namespace keldrin::storage
