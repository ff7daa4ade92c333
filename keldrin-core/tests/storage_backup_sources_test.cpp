// Which store files a portable backup carries, and the filters that narrow the list.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>

#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/backup_sources.hpp"
#include "keldrin/core/storage/portable_backup_writer.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& path, std::string_view content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> names_of(const std::vector<BackupSource>& sources) {
  std::set<std::string> names;
  for (const BackupSource& s : sources) names.insert(s.entry_name);
  return names;
}

TEST(BackupSources, WalkSkipsPreviewsStoreTemporariesAndLinks) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  touch(data / "patients/p1/originals/a.jpg", "12345");
  touch(data / "patients/p1/originals/a.jpg.enc-tmp-123");
  touch(data / "patients/p1/previews/a_preview.jpg");
  touch(data / "patients/p1/originals/previews/deeper.jpg");
  touch(data / "library/originals/l.pdf");
  touch(data / "elsewhere/outside.txt");
  touch(data / "secure/db-key.bin");
  fs::create_directory_symlink(data / "elsewhere", data / "library/linked");
  fs::create_symlink(data / "elsewhere/outside.txt", data / "library/originals/link.pdf");

  std::vector<BackupSource> sources;
  collect_clinic_sources_plain(data, sources);
  EXPECT_EQ(names_of(sources), (std::set<std::string>{"patients/p1/originals/a.jpg",
                                                      "patients/p1/originals/previews/deeper.jpg",
                                                      "library/originals/l.pdf"}));
  for (const BackupSource& s : sources) {
    if (s.entry_name == "patients/p1/originals/a.jpg") {
      EXPECT_EQ(s.size, 5u);
    }
  }
  // Patients come before library: the order of the clinic folders is the backup's order.
  EXPECT_TRUE(sources.back().entry_name.starts_with("library/"));

  const BaselineStamps stamps = scan_backup_source_stamps(data);
  EXPECT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps.at("patients/p1/originals/a.jpg").size, 5u);
  EXPECT_GT(stamps.at("patients/p1/originals/a.jpg").mtime, 0u);

  // Only the receipts of secure/ travel, never the keys.
  touch(data / "secure/audit-chain.receipt");
  std::vector<BackupSource> companions;
  collect_vault_companion_sources(data, companions);
  EXPECT_EQ(names_of(companions), (std::set<std::string>{"secure/audit-chain.receipt"}));
}

TEST(BackupSources, MissingFoldersAreToleratedOrRefusedAsAsked) {
  testing::TempDir dir;
  std::vector<BackupSource> sources;
  EXPECT_NO_THROW(collect_clinic_sources_plain(dir.path(), sources));
  EXPECT_TRUE(sources.empty());
  EXPECT_EQ(
      testing::outcome(
          [&] { collect_backup_sources(dir.path() / "gone", dir.path(), sources, true); }),
      "IoError: read backup source directory <redacted>: No such file or directory (os error 2)");
}

TEST(BackupSources, FiltersForDifferentialsAndPrunedPatients) {
  const std::optional<NameSet> change = NameSet{"patients/a/originals/changed.jpg"};
  const std::optional<NameSet> base =
      NameSet{"patients/a/originals/changed.jpg", "patients/a/originals/same.jpg"};
  struct Case {
    std::string name;
    std::optional<NameSet> change;
    std::optional<NameSet> base;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"patients/a/originals/changed.jpg", change, base, true},
      {"patients/a/originals/new.jpg", change, base, true},
      {"patients/a/originals/same.jpg", change, base, false},
      {"patients/a/originals/same.jpg", change, NameSet{}, true},
      {"patients/a/originals/new.jpg", change, std::nullopt, false},
      {"anything", std::nullopt, base, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(keep_entry_for_backup(c.name, c.change, c.base), c.kept) << c.name;

  const NameSet pruned = {"p1"};
  EXPECT_TRUE(is_pruned_patient_entry("patients/p1/originals/x.jpg", pruned));
  EXPECT_TRUE(is_pruned_patient_entry("patients/p1", pruned));
  EXPECT_FALSE(is_pruned_patient_entry("patients/p10/originals/x.jpg", pruned));
  EXPECT_FALSE(is_pruned_patient_entry("library/p1/x.jpg", pruned));
  EXPECT_FALSE(is_pruned_patient_entry("patients/p1/x", NameSet{}));

  NameSet carried = {"patients/p1/originals/a", "patients/p2/originals/b"};
  NameSet vanished;
  NameSet pruned_patients;
  drop_pruned_patients({"p1"}, carried,
                       NameSet{"patients/p1/originals/old", "patients/p2/originals/b"}, vanished,
                       pruned_patients);
  EXPECT_EQ(carried, (NameSet{"patients/p2/originals/b"}));
  EXPECT_EQ(vanished, (NameSet{"patients/p1/originals/old"}));
  EXPECT_EQ(pruned_patients, (NameSet{"p1"}));
}

TEST(BackupSources, CommitReplacesTheDestination) {
  testing::TempDir dir;
  touch(dir.path() / "b.kdbk.part", "new");
  touch(dir.path() / "b.kdbk", "old");
  commit_backup_file(dir.path() / "b.kdbk.part", dir.path() / "b.kdbk");
  std::ifstream in(dir.path() / "b.kdbk");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");
  EXPECT_FALSE(fs::exists(dir.path() / "b.kdbk.part"));
  // Another program holding the file for a moment: the rename succeeds on a later attempt;
  // eleven failures in a row give up with the last failure.
  touch(dir.path() / "d.kdbk.part", "held");
  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 3);
    const auto started = std::chrono::steady_clock::now();
    commit_backup_file(dir.path() / "d.kdbk.part", dir.path() / "d.kdbk");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "d.kdbk"));
  touch(dir.path() / "e.kdbk.part", "held");
  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 11);
    EXPECT_EQ(testing::outcome(
                  [&] { commit_backup_file(dir.path() / "e.kdbk.part", dir.path() / "e.kdbk"); }),
              "IoError: commit backup file <redacted>: Device or resource busy (os error 16)");
  }
  EXPECT_TRUE(fs::exists(dir.path() / "e.kdbk.part"));
  EXPECT_EQ(testing::outcome(
                [&] { commit_backup_file(dir.path() / "gone.part", dir.path() / "c.kdbk"); }),
            "IoError: commit backup file <redacted>: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace keldrin::storage
