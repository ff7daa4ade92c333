#include "keldrin/core/storage/backup_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

TEST(BackupStateRecord, SecondNamesLengthsAndRepeatedKeys) {
  struct Case {
    std::string input;
    std::string expected;  // "base=<file>/<digest>", or the reader's message
  };
  const Case cases[] = {
      {R"({"baseFile":"f.kdbk","baseDigest":"d1"})", "base=f.kdbk/d1"},
      {R"({"sealedBaseFile":"g.kdbk","sealedBaseDigest":"d2","other":[1]})", "base=g.kdbk/d2"},
      {"{}", "base=-/-"},
      {R"({"sealedBaseDigest":"a","baseDigest":"a"})", "duplicate field `sealedBaseDigest`"},
      {R"({"baseDigest":"a","sealedBaseDigest":"a"})", "duplicate field `sealedBaseDigest`"},
      {R"({"baseFile":"a","sealedBaseFile":"b"})", "duplicate field `sealedBaseFile`"},
      {R"({"files":null})", "invalid type: null, expected a map"},
      {R"({"lastBackupEpochMs":1e12})",
       "invalid type: floating point `1000000000000.0`, expected u64"},
      {R"(["a"])", "invalid length 3, expected struct BackupState with 5 elements"},
      {"[]", "invalid length 0, expected struct BackupState with 5 elements"},
      {R"(["f.kdbk",null,{},null])", "base=f.kdbk/-"},
      {R"(["f.kdbk",null,{},null,1,2])", "trailing characters"},
      {R"({"files":{"x":{"size":1}}})", "missing field `mtime`"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      const BackupState state = read_backup_state_record(c.input);
      got = "base=" + state.sealed_base_file.value_or("-") + "/" +
            state.sealed_base_digest.value_or("-");
    } catch (const json::ReadError& e) {
      got = e.bare_message();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
  const BackupState state = read_backup_state_record(
      R"({"files":{"x":{"size":1,"mtime":2},"x":{"size":3,"mtime":4,"extra":5}}})");
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files.at("x").size, 3u);
}
using testing::outcome;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

util::UtcMillis at(int seconds) {
  using namespace std::chrono;
  return sys_days{year{2025} / 3 / 14} + hours{8} + minutes{15} + std::chrono::seconds{seconds};
}

TEST(BackupState, ReadsForgivinglyAndWritesFourKeys) {
  struct Case {
    std::string what;
    std::optional<std::string> text;
    std::optional<std::string> base;
    std::optional<std::string> digest;
    std::size_t files;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, {}, 0},
      {"empty object", "{}", {}, {}, 0},
      {"old key names", R"({"baseFile":"clinic-full-1.kdbk","baseDigest":"ab"})",
       "clinic-full-1.kdbk", "ab", 0},
      // Both names of one member are a repeated member: the file does not read.
      {"both names", R"({"baseFile":"a","sealedBaseFile":"b","sealedBaseDigest":"d"})", {}, {}, 0},
      {"files map and unknown keys",
       R"({"sealedBaseFile":"f","files":{"db":{"size":1,"mtime":2}},"other":[1]})",
       "f",
       {},
       1},
      {"malformed", R"({"sealedBaseFile":7})", {}, {}, 0},
      {"not JSON", "{", {}, {}, 0},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.text) put(dir / "kdbackup-state.json", *c.text);
    const BackupState state = read_backup_state(dir.path());
    EXPECT_EQ(state.sealed_base_file, c.base) << c.what;
    EXPECT_EQ(state.sealed_base_digest, c.digest) << c.what;
    EXPECT_EQ(state.files.size(), c.files) << c.what;
  }

  testing::TempDir dir;
  put(dir / "kdbackup-state.json", R"({"baseFile":"x.kdbk","files":{"db":{"size":1,"mtime":2}}})");
  write_backup_state(dir.path(), read_backup_state(dir.path()));
  EXPECT_EQ(read_text(dir / "kdbackup-state.json"),
            "{\n  \"sealedBaseFile\": \"x.kdbk\",\n  \"sealedBaseDigest\": null,\n  "
            "\"lastBackupAt\": null,\n"
            "  \"lastBackupEpochMs\": null\n}");
  EXPECT_FALSE(fs::exists(dir / "kdbackup-state.json.tmp"));
  EXPECT_EQ(outcome([&] { write_backup_state(dir / "missing", BackupState{}); }),
            "IoError: write backup state: No such file or directory (os error 2)");
}

TEST(BackupState, DifferentialModeWords) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"diff", true},  {" Differential\n", true}, {"DIFF", true},    {"differentials", false},
      {"full", false}, {std::nullopt, false},     {"diff x", false}, {"", false},
  };
  for (const auto& [mode, differential] : cases)
    EXPECT_EQ(is_differential_mode(mode), differential) << mode.value_or("none");
}

TEST(SeriesFiles, NamesListingAndSummaries) {
  testing::TempDir dir;
  const util::Clock now = [] { return at(2); };
  for (const char* expected :
       {"clinic-full-20250314-081502.kdbk", "clinic-full-20250314-081502-1.kdbk",
        "clinic-full-20250314-081502-2.kdbk"}) {
    const fs::path p = new_series_file_path(dir.path(), kSeriesFullPrefix, now);
    EXPECT_EQ(p.filename(), expected);
    put(p, "x");
  }
  put(dir / "clinic-diff-20250314-081503.kdbk", "yy");
  put(dir / "other.kdbk", "zzz");
  fs::create_directories(dir / "folder.kdbk");
  fs::create_symlink(dir / "other.kdbk", dir / "link.kdbk");
  put(dir / "kdbackup-state.json", "{}");
  const auto same = fs::last_write_time(dir / "other.kdbk");
  for (const char* name :
       {"clinic-full-20250314-081502.kdbk", "clinic-full-20250314-081502-1.kdbk",
        "clinic-full-20250314-081502-2.kdbk", "clinic-diff-20250314-081503.kdbk"}) {
    fs::last_write_time(dir / name, same);
  }
  const auto points = list_series_points(dir.path());
  std::vector<std::string> listed;
  for (const auto& p : points) listed.push_back(p.file_name + ":" + p.kind);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"other.kdbk:unknown", "clinic-full-20250314-081502.kdbk:full",
                                      "clinic-full-20250314-081502-2.kdbk:full",
                                      "clinic-full-20250314-081502-1.kdbk:full",
                                      "clinic-diff-20250314-081503.kdbk:differential"}));
  EXPECT_EQ(
      backup_point_json(BackupPoint{"a.kdbk", "full", 12, "2025-03-14T08:15:02.000Z"}),
      R"({"fileName":"a.kdbk","kind":"full","sizeBytes":12,"createdAt":"2025-03-14T08:15:02.000Z"})");

  BackupSeriesOutcome o;
  o.kind = "full";
  o.bytes_written = 10;
  o.entry_count = 3;
  o.kit_copied = true;
  EXPECT_EQ(scheduled_run_summary(o),
            "scheduled full backup (10 bytes, 3 entries, missing_source=0, pruned_deleted=0, "
            "rebaselined=no, "
            "kit_copied=true)");
  o.kind = "FULL";
  o.base_rebaseline_reason = "changed";
  o.kit_copied = false;
  EXPECT_EQ(scheduled_run_summary(o),
            "scheduled unknown backup (10 bytes, 3 entries, missing_source=0, pruned_deleted=0, "
            "rebaselined=changed, "
            "kit_copied=false)");
  o.base_rebaseline_reason = "odd";
  EXPECT_NE(scheduled_run_summary(o).find("rebaselined=unknown"), std::string::npos);
}

TEST(SeriesFreeSpace, EstimateAndCheckToTheByte) {
  const std::map<std::string, FileStamp> inventory = {{"a", {5'242'880, 1}},
                                                      {"b", {~0ull - 10, 1}}};
  EXPECT_EQ(estimate_selected_files_size(inventory, {"a"}), 5'243'045u);
  EXPECT_EQ(estimate_selected_files_size(inventory, {"a", "b"}), ~0ull);  // saturates
  EXPECT_EQ(estimate_selected_files_size(inventory, {}), 0u);

  testing::TempDir data;
  fs::create_directories(data / "db");
  { std::ofstream(data / "db" / "keldrin.db"); }
  fs::resize_file(data / "db" / "keldrin.db", 4'194'304);
  struct Case {
    fs::path destination;
    std::uint64_t free;
    bool proceeds;
  };
  const fs::path other_volume = "/dev/shm";
  const std::vector<Case> cases = {
      {other_volume, 5'243'059, true},
      {other_volume, 5'243'058, false},
      {data / "series", 9'437'363, true},  // the data folder's volume holds the snapshot too
      {data / "series", 9'437'362, false},
  };
  for (const Case& c : cases) {
    testing::LogCapture log({"keldrin_core::storage::backup_schedule"});
    EXPECT_EQ(
        check_free_space(data.path(), c.destination, 0, [&](const fs::path&) { return c.free; }),
        c.proceeds)
        << c.destination << " " << c.free;
    EXPECT_EQ(log.matching("scheduled backup refused before it started").size(),
              c.proceeds ? 0u : 1u);
  }
  EXPECT_TRUE(check_free_space(data.path(), data / "series", ~0ull,
                               [](const fs::path&) { return std::nullopt; }));

  const auto refusal = series_failure_to_app_error(FreeSpaceRefusal{});
  EXPECT_EQ(refusal.status, 0);
  EXPECT_EQ(refusal.error.message(), "Scheduled backup failed (storage)");
  EXPECT_EQ(series_failure_to_app_error(AppError::database("x")).error.message(),
            "Scheduled backup failed (database)");
}

TEST(SeriesRecoveryKit, CopiedBesideTheBackupsWhenPresent) {
  testing::TempDir data;
  testing::TempDir dest;
  EXPECT_FALSE(copy_recovery_kit_beside_backups(data.path(), dest.path()));
  EXPECT_FALSE(fs::exists(dest / "recovery-kit.kdrk"));
  put(data / "secure" / "recovery.bin", "kit bytes");
  EXPECT_TRUE(copy_recovery_kit_beside_backups(data.path(), dest.path()));
  EXPECT_EQ(read_text(dest / "recovery-kit.kdrk"), "kit bytes");
  const auto written = fs::last_write_time(dest / "recovery-kit.kdrk");
  fs::last_write_time(dest / "recovery-kit.kdrk", written - std::chrono::hours(1));
  EXPECT_TRUE(copy_recovery_kit_beside_backups(data.path(), dest.path()));
  EXPECT_EQ(fs::last_write_time(dest / "recovery-kit.kdrk"), written - std::chrono::hours(1))
      << "same bytes: no write";
  testing::LogCapture log({"keldrin_core::storage::backup_schedule"});
  EXPECT_FALSE(copy_recovery_kit_beside_backups(data.path(), dest / "missing" / "deeper"));
  EXPECT_EQ(log.matching("recovery kit could not be copied beside the backups").size(), 1u);
}

constexpr std::string_view kPassphrase = "series passphrase";

// A real vault whose stored files are sealed under its file key.
struct SeriesVault {
  testing::TempVault vault;
  FileKeySet keys;
  std::string patient = documenttest::add_patient(*vault.pool());
  std::map<std::string, std::string> plain;  // entry name -> plaintext

  SeriesVault() {
    std::array<std::uint8_t, 32> key{};
    util::fill_random(key);
    keys.current = db::Key32(key);
    add("patients/" + patient + "/originals/a.jpg", std::string(150'000, 'a'), true);
    add("patients/" + patient + "/thumbnails/a.webp", "thumb", false);
    add("library/originals/manual.pdf", "manual", false);
  }
  void add(const std::string& name, const std::string& content, bool chunked) {
    const fs::path path = vault.data_folder() / name;
    fs::create_directories(path.parent_path());
    if (chunked) {
      std::size_t position = 0;
      encrypt_and_commit_bytes(path, util::as_bytes(content), position, keys, 65'536);
    } else {
      write_stored_file_bytes(path, util::as_bytes(content), &keys);
    }
    plain[name] = content;
  }
  BackupSeriesRequest request(const fs::path& destination, bool differential, int second) {
    BackupSeriesRequest r;
    r.data_folder = vault.data_folder();
    r.passphrase = std::string(kPassphrase);
    r.destination = destination;
    r.database_pool = vault.pool();
    r.database_key = vault.key();
    r.file_keys = &keys;
    r.differential = differential;
    r.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
    r.now = [second] { return at(second); };
    return r;
  }
};

BackupSeriesOutcome run_ok(const BackupSeriesRequest& r) {
  auto result = run_backup_series(r);
  if (auto* failure = std::get_if<BackupSeriesFailure>(&result)) {
    ADD_FAILURE() << (std::holds_alternative<AppError>(*failure)
                          ? std::get<AppError>(*failure).text()
                          : "no space");
    return {};
  }
  return std::get<BackupSeriesOutcome>(result);
}

TEST(SeriesRun, FullThenDifferentialRestoresEveryStoredFilesPlaintext) {
  SeriesVault v;
  testing::TempDir dest_root;
  const fs::path dest = dest_root / "series";
  const auto full = run_ok(v.request(dest, true, 1));  // no state yet: complete, no reason
  EXPECT_EQ(full.kind, "full");
  EXPECT_EQ(full.file_name, "clinic-full-20250314-081501.kdbk");
  EXPECT_FALSE(full.base_rebaselined);
  const BackupState after_full = read_backup_state(dest);
  EXPECT_EQ(after_full.sealed_base_file, full.file_name);
  EXPECT_EQ(after_full.sealed_base_digest, hash_whole_file(dest / full.file_name));
  EXPECT_EQ(after_full.last_backup_at, "2025-03-14T08:15:01.000Z");
  EXPECT_TRUE(fs::exists(dest / "README-Keldrin-backup.txt"));

  v.add("patients/" + v.patient + "/originals/b.jpg", "new document", true);
  const auto diff = run_ok(v.request(dest, true, 2));
  EXPECT_EQ(diff.kind, "differential");
  EXPECT_EQ(diff.file_name, "clinic-diff-20250314-081502.kdbk");
  EXPECT_EQ(read_backup_state(dest).sealed_base_file, full.file_name)
      << "a differential keeps the base";

  // Back up, extract, compare every stored file's plaintext.
  OpenedBackup opened = open_backup_at_path(dest / diff.file_name, kPassphrase);
  const fs::path target = dest_root / "restored";
  restore_backup_to_folder(opened, kPassphrase, dest / diff.file_name, target);
  for (const auto& [name, content] : v.plain) EXPECT_EQ(read_text(target / name), content) << name;
}

TEST(SeriesRun, UnusableBasesFallBackToAComplete) {
  SeriesVault v;
  testing::TempDir dest_root;
  const fs::path dest = dest_root / "series";
  const auto full = run_ok(v.request(dest, false, 1));
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::optional<std::string> reason;
  };
  const BackupState good = read_backup_state(dest);
  // A passphrase that does not open the base.
  BackupSeriesRequest other = v.request(dest, true, 5);
  other.passphrase = "another passphrase";
  EXPECT_EQ(run_ok(other).base_rebaseline_reason, "unopenable");
  write_backup_state(dest, good);
  const std::vector<Case> cases = {
      {"base bytes changed",
       [&] {
         std::fstream f(dest / full.file_name, std::ios::in | std::ios::out | std::ios::binary);
         // Flipped rather than overwritten: the last byte may already hold any given value.
         f.seekg(-1, std::ios::end);
         const char last = static_cast<char>(f.get());
         f.seekp(-1, std::ios::end);
         f.put(static_cast<char>(last ^ 0xFF));
       },
       "changed"},
      {"base name with a slash",
       [&] {
         BackupState s = good;
         s.sealed_base_file = "../" + full.file_name;
         write_backup_state(dest, s);
       },
       "unknown"},
      {"no digest recorded",
       [&] {
         BackupState s = good;
         s.sealed_base_digest.reset();
         write_backup_state(dest, s);
       },
       "unknown"},
      {"base deleted by hand",
       [&] {
         BackupState s = good;
         s.sealed_base_file = "clinic-full-gone.kdbk";
         write_backup_state(dest, s);
       },
       std::nullopt},
  };
  int second = 10;
  for (const Case& c : cases) {
    c.prepare();
    testing::LogCapture log({"keldrin_core::storage::backup_schedule"});
    const auto o = run_ok(v.request(dest, true, second++));
    EXPECT_EQ(o.kind, "full") << c.what;
    EXPECT_EQ(o.base_rebaseline_reason, c.reason) << c.what;
    EXPECT_EQ(o.base_rebaselined, c.reason.has_value()) << c.what;
    EXPECT_EQ(log.matching("differential run could not use the complete backup").size(),
              c.reason ? 1u : 0u)
        << c.what;
    write_backup_state(dest, good);
  }
}

TEST(SeriesRun, DifferentialPastTheHeaderLimitWritesACompleteInstead) {
  SeriesVault v;
  testing::TempDir dest_root;
  const fs::path dest = dest_root / "series";
  // Many long names in the base, all deleted since: the differential's list of deletions
  // cannot fit its header.
  std::vector<fs::path> extra;
  for (int i = 0; i < 300; ++i) {
    const std::string name =
        "library/originals/" + std::string(60, 'n') + std::to_string(i) + ".pdf";
    v.add(name, "x", false);
    extra.push_back(v.vault.data_folder() / name);
  }
  const auto full = run_ok(v.request(dest, true, 1));
  for (const fs::path& p : extra) fs::remove(p);
  testing::LogCapture log({"keldrin_core::storage::backup_schedule"});
  const auto o = run_ok(v.request(dest, true, 2));
  EXPECT_EQ(o.kind, "full");
  EXPECT_TRUE(o.base_rebaselined);
  EXPECT_EQ(o.base_rebaseline_reason, "unknown");
  EXPECT_EQ(
      log.matching(
             "differential backup metadata exceeds the header limit; writing a complete backup")
          .size(),
      1u);
  EXPECT_EQ(read_backup_state(dest).sealed_base_file, o.file_name);
  EXPECT_NE(o.file_name, full.file_name);
}

TEST(SeriesRun, RefusalsAndPruning) {
  SeriesVault v;
  testing::TempDir dest_root;
  const fs::path dest = dest_root / "series";
  BackupSeriesRequest no_room = v.request(dest, false, 1);
  no_room.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1000); };
  auto refused = run_backup_series(no_room);
  ASSERT_TRUE(std::holds_alternative<BackupSeriesFailure>(refused));
  EXPECT_TRUE(std::holds_alternative<FreeSpaceRefusal>(std::get<BackupSeriesFailure>(refused)));
  EXPECT_TRUE(list_series_points(dest).empty());
  EXPECT_EQ(outcome([&] { run_backup_series_now(no_room); }),
            "IoError: Scheduled backup failed (storage)");

  // keep 2: full, diff, diff, then a full; the oldest complete goes only when nothing needs it.
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto r = v.request(dest, i > 0, 10 + i);
    names.push_back(run_ok(r).file_name);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto last = v.request(dest, false, 20);
  last.keep = 2;
  const auto o = run_ok(last);
  // Newest two: the new full and the second diff; that diff's base (the first full) stays.
  EXPECT_EQ(o.pruned_count, 1u);
  EXPECT_FALSE(fs::exists(dest / names[1]));
  EXPECT_TRUE(fs::exists(dest / names[0]));
  EXPECT_TRUE(fs::exists(dest / names[2]));

  // A differential that cannot be read keeps every complete backup.
  put(dest / "clinic-diff-29990101-000000.kdbk", "garbage");
  EXPECT_EQ(prune_series(dest, 1, kPassphrase, std::nullopt),
            1u);  // only the older readable diff goes
  EXPECT_TRUE(fs::exists(dest / names[0]));
  EXPECT_TRUE(fs::exists(dest / o.file_name));
  EXPECT_FALSE(fs::exists(dest / names[2]));
  EXPECT_EQ(prune_series(dest, 10, kPassphrase, std::nullopt), 0u);
}

// A backup that does not read back is no backup: it is removed, the failure says why, the
// state still names the last good one and nothing older is pruned to make room for it.
TEST(SeriesRun, ABackupThatFailsVerificationIsRemovedWithItsReason) {
  struct Case {
    const char* what;
    bool differential;
    std::function<void(const fs::path&)> damage;
  };
  const auto flip_middle_byte = [](const fs::path& file) {
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    const auto middle = static_cast<std::streamoff>(fs::file_size(file) / 2);
    io.seekg(middle);
    const char byte = static_cast<char>(io.get());
    io.seekp(middle);
    io.put(static_cast<char>(byte ^ 0x5A));
  };
  const auto cut_in_half = [](const fs::path& file) {
    fs::resize_file(file, fs::file_size(file) / 2);
  };
  const std::vector<Case> cases = {
      {"complete, a byte changed", false, flip_middle_byte},
      {"complete, cut short", false, cut_in_half},
      {"differential, a byte changed", true, flip_middle_byte},
  };
  int second = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeriesVault v;
    testing::TempDir dest_root;
    const fs::path dest = dest_root / "series";
    const BackupSeriesOutcome good = run_ok(v.request(dest, false, ++second));
    const BackupState state_before = read_backup_state(dest);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    BackupSeriesRequest bad = v.request(dest, c.differential, ++second);
    bad.keep = 1;
    fs::path written;
    std::string reason;
    bad.before_verify = [&](const fs::path& file) {
      written = file;
      c.damage(file);
      // The verifier's own words about this very file, read from a copy before the run removes it.
      const fs::path copy = dest_root / "damaged-copy.kdbk";
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
      try {
        verify_backup_file(copy, kPassphrase);
      } catch (const AppError& error) {
        reason = error.text();
      }
    };
    auto result = run_backup_series(bad);
    ASSERT_FALSE(reason.empty()) << "the damaged copy verified";
    ASSERT_TRUE(std::holds_alternative<BackupSeriesFailure>(result));
    const auto& failure = std::get<BackupSeriesFailure>(result);
    ASSERT_TRUE(std::holds_alternative<AppError>(failure));
    const AppError& error = std::get<AppError>(failure);
    EXPECT_EQ(error.detail(), ErrorDetail::NotVerified);
    EXPECT_EQ(error.message(),
              "the backup was written but did not verify, so it was discarded and no older backup "
              "was pruned: " +
                  reason);
    EXPECT_FALSE(written.empty());
    EXPECT_FALSE(fs::exists(written));
    const auto points = list_series_points(dest);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_TRUE(fs::exists(dest / good.file_name));
    const BackupState state_after = read_backup_state(dest);
    EXPECT_EQ(state_after.sealed_base_file, state_before.sealed_base_file);
    EXPECT_EQ(state_after.sealed_base_digest, state_before.sealed_base_digest);
    EXPECT_EQ(state_after.last_backup_at, state_before.last_backup_at);
  }
}

}  // namespace
}  // namespace keldrin::storage
