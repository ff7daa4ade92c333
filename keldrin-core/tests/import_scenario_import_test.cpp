#include "keldrin/core/import/scenario_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "import_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/documents/scenarios.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using documenttest::add_patient;

struct StoredDoc {
  std::string id;
  std::string original_filename;
  std::string stored_filename;
  std::string document_date;
  std::int64_t file_size;
  std::optional<std::string> thumbnail;
};

class ScenarioImport : public ::testing::Test {
 protected:
  keldrin::testing::TempVault vault_;
  std::string patient_ = add_patient(*vault_.pool());
  fs::path sources_ = vault_.data_folder().parent_path() / "sources";
  std::string scenario_id_;
  std::vector<std::string> transforms_;  // "<rotation>/<h>/<v>" per call

  void SetUp() override {
    fs::create_directories(sources_);
    {
      db::Connection c = vault_.pool()->acquire();
      c.execute(
          "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('r1', 'Photos', "
          "NULL, 'r1', "
          "'document')");
      c.execute(
          "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('n1', 'Frontal', "
          "'r1', 'r1', "
          "'document')");
    }
    scenario_id_ = db::scenario_repository::create(
                       *vault_.pool(), "Check-up",
                       {{90, false, false, {"n1"}}, {0, true, false, {}}, {0, false, false, {}}})
                       .id;
  }

  std::string source(const std::string& name, const std::string& content) {
    std::ofstream(sources_ / name, std::ios::binary) << content;
    return (sources_ / name).string();
  }

  ScenarioSteps steps() {
    return {[this](std::span<const std::uint8_t> bytes, const std::string&, int rotation, bool h,
                   bool v) {
              transforms_.push_back(std::to_string(rotation) + "/" + std::to_string(h) + "/" +
                                    std::to_string(v));
              Bytes out(bytes.begin(), bytes.end());
              const std::string mark = "+turned";
              out.insert(out.end(), mark.begin(), mark.end());
              return out;
            },
            {},
            [](const fs::path&, const fs::path& dir, const std::string& name,
               const storage::FileKeySet* keys) {
              const std::string thumb = fs::path(name).stem().string() + "_thumb.jpg";
              storage::write_stored_file_bytes(dir / thumb, Bytes{1}, keys);
              return thumb;
            }};
  }

  ScenarioImportRequest request(std::vector<std::string> paths, std::uint64_t start = 0) {
    ScenarioImportRequest r;
    r.pool = vault_.pool();
    r.data_folder = vault_.data_folder();
    r.patient_id = patient_;
    r.scenario_id = scenario_id_;
    r.file_paths = std::move(paths);
    r.start_position = start;
    return r;
  }

  std::vector<StoredDoc> documents() {
    db::Connection c = vault_.pool()->acquire();
    db::Statement s(c,
                    "SELECT id, original_filename, stored_filename, document_date, file_size, "
                    "thumbnail_filename "
                    "FROM documents WHERE patient_id = ? ORDER BY rowid");
    s.bind_all(patient_);
    std::vector<StoredDoc> out;
    while (s.step()) {
      out.push_back({s.column<std::string>(0), s.column<std::string>(1), s.column<std::string>(2),
                     s.column<std::string>(3), s.column<std::int64_t>(4),
                     s.column<std::optional<std::string>>(5)});
    }
    return out;
  }

  std::string stored_text(const StoredDoc& doc) {
    const Bytes b = storage::read_stored_file(
        vault_.data_folder() / "patients" / patient_ / "originals" / doc.stored_filename, nullptr);
    return std::string(b.begin(), b.end());
  }
};

TEST_F(ScenarioImport, FilesTakePositionsInNameOrderAndFailedOnesUseTheirSlot) {
  const std::string b = source("b.JPG", "bbb");
  const std::string upper_a = source("A.jpg", "AAA");
  const std::string lower_a = source("a.jpg", "aaa");
  const std::string empty = source("empty.png", "");
  const std::string pdf = source("x.pdf", "%PDF");
  fs::last_write_time(
      b, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
             std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14))));
  ScenarioImportRequest r = request({b, upper_a, lower_a, empty, pdf});
  r.capture_times = {{upper_a, 1'700'000'000'000}, {b, kLatestCaptureMillis + 1}};

  const records::ScenarioImportResult result = run_scenario_import(r, steps());
  EXPECT_EQ(result.imported, 4u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_EQ(result.errors, std::vector<std::string>{"empty.png: the file is empty"});
  EXPECT_EQ(result.next_position, 5u) << "the failed file used up its slot";

  const std::vector<StoredDoc> docs = documents();
  ASSERT_EQ(docs.size(), 4u);
  std::vector<std::string> names;
  for (const StoredDoc& d : docs) names.push_back(d.original_filename);
  EXPECT_EQ(names, (std::vector<std::string>{"A.jpg", "a.jpg", "b.JPG", "x.pdf"}));
  EXPECT_EQ(transforms_, (std::vector<std::string>{"90/0/0", "0/1/0"}));
  EXPECT_EQ(stored_text(docs[0]), "AAA+turned");
  EXPECT_EQ(stored_text(docs[1]), "aaa+turned");
  EXPECT_EQ(stored_text(docs[2]), "bbb");
  EXPECT_EQ(docs[0].file_size, 10);
  EXPECT_EQ(docs[0].document_date, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(docs[2].document_date, "2024-03-05T14:00:00.000Z")
      << "a capture time past 9999 is ignored";
  EXPECT_TRUE(docs[0].thumbnail.has_value());
  EXPECT_FALSE(docs[3].thumbnail.has_value());
  EXPECT_EQ(db::taxonomy_tagging_repository::get_document_nodes(*vault_.pool(), docs[0].id).items,
            std::vector<std::string>{"n1"});
  EXPECT_TRUE(db::taxonomy_tagging_repository::get_document_nodes(*vault_.pool(), docs[3].id)
                  .items.empty());

  // The next batch goes on after every slot the first one used.
  transforms_.clear();
  const records::ScenarioImportResult next =
      run_scenario_import(request({source("c.jpg", "ccc")}, 1), steps());
  EXPECT_EQ(next.next_position, 2u);
  EXPECT_EQ(transforms_, std::vector<std::string>{"0/1/0"});
}

TEST_F(ScenarioImport, LargeFilesAreStreamedUnturned) {
  ScenarioImportRequest r = request({source("scan.tif", std::string(150, 'T'))});
  r.streaming_threshold = 100;
  const records::ScenarioImportResult result = run_scenario_import(r, steps());
  EXPECT_EQ(result.imported, 1u);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_TRUE(transforms_.empty());
  const std::vector<StoredDoc> docs = documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].file_size, 150);
  EXPECT_FALSE(docs[0].thumbnail.has_value());
  EXPECT_EQ(stored_text(docs[0]), std::string(150, 'T'));
}

TEST_F(ScenarioImport, WholeCallRefusalsAndRecordFailures) {
  const std::string file = source("a.jpg", "aaa");
  struct Case {
    std::string what;
    std::string patient;
    std::string scenario;
    std::string expected;
  };
  const std::string missing_scenario = util::new_uuid_v4();
  const std::vector<Case> cases = {
      {"patient id that leaves the folder", "../../etc", scenario_id_,
       "ValidationError: Invalid patient id"},
      {"patient id with separator", patient_ + "/x", scenario_id_,
       "ValidationError: Invalid patient id"},
      {"unknown scenario", patient_, missing_scenario,
       "NotFound: Scenario not found: " + missing_scenario},
  };
  for (const Case& c : cases) {
    ScenarioImportRequest r = request({file});
    r.patient_id = c.patient;
    r.scenario_id = c.scenario;
    EXPECT_EQ(keldrin::testing::outcome([&] { run_scenario_import(r, steps()); }), c.expected)
        << c.what;
  }
  EXPECT_FALSE(fs::exists(vault_.data_folder() / "patients"));

  // A patient without a row: the insert is refused and the stored file and thumbnail go again.
  ScenarioImportRequest orphan = request({file});
  orphan.patient_id = util::new_uuid_v4();
  const records::ScenarioImportResult result = run_scenario_import(orphan, steps());
  EXPECT_EQ(result.imported, 0u);
  EXPECT_EQ(result.errors, std::vector<std::string>{"a.jpg: could not save the document record"});
  EXPECT_EQ(result.next_position, 1u);
  const fs::path folder = vault_.data_folder() / "patients" / orphan.patient_id;
  EXPECT_TRUE(fs::is_empty(folder / "originals"));
  EXPECT_TRUE(fs::is_empty(folder / "thumbnails"));
}

TEST_F(ScenarioImport, RealTurnsFollowThePositionAndResetTheOrientationTag) {
  const Bytes landscape =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(40, 30, 3), 6);
  const Bytes second =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(40, 30, 3), 1);
  const fs::path a = sources_ / "1.jpg";
  const fs::path b = sources_ / "2.jpg";
  import::testing::write_all(a, landscape);
  import::testing::write_all(b, second);
  const records::ScenarioImportResult result =
      run_scenario_import(request({a.string(), b.string()}), default_scenario_steps());
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  const std::vector<StoredDoc> docs = documents();
  ASSERT_EQ(docs.size(), 2u);
  struct Expect {
    std::uint32_t width;
    std::uint32_t height;
  };
  const std::vector<Expect> expected = {{30, 40},
                                        {40, 30}};  // position 1 turns by 90, position 2 mirrors
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const Bytes stored = storage::read_stored_file(
        vault_.data_folder() / "patients" / patient_ / "originals" / docs[i].stored_filename,
        nullptr);
    EXPECT_EQ(read_exif_orientation(stored), 1) << i;
    const Image image = decode_image_bytes(stored);
    EXPECT_EQ(image.width, expected[i].width) << i;
    EXPECT_EQ(image.height, expected[i].height) << i;
    ASSERT_TRUE(docs[i].thumbnail.has_value());
    const Image thumb = decode_image_bytes(storage::read_stored_file(
        vault_.data_folder() / "patients" / patient_ / "thumbnails" / *docs[i].thumbnail, nullptr));
    EXPECT_EQ(thumb.width > thumb.height, expected[i].width > expected[i].height) << i;
  }
}

}  // namespace
}  // namespace keldrin::import
