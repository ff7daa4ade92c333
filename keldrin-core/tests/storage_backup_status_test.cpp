#include "keldrin/core/storage/backup_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/storage/backup_failure_record.hpp"
#include "keldrin/core/storage/backup_mirror.hpp"
#include "keldrin/core/storage/backup_schedule.hpp"
#include "keldrin/core/storage/scheduled_backup.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "restore_checks_test_helpers.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The stored tag totals of a fresh vault are not servable: nothing to recount.
class NoRecount final : public db::tag_stats_fill::TotalsRecount {
 public:
  std::optional<db::tag_stats_fill::TotalsComparison> sample_check(db::Pool&) override {
    return std::nullopt;
  }
  db::tag_stats_fill::SwitchOffOutcome check_and_switch_off(db::Pool&, std::string_view) override {
    return {};
  }
};

std::int64_t audit_rows(db::Pool& pool, std::string_view action) {
  db::Connection c = pool.acquire();
  return c.query_one<std::int64_t>("SELECT COUNT(*) FROM audit_log WHERE action = ?",
                                   std::string(action));
}

std::vector<std::string> audit_details(db::Pool& pool, std::string_view action) {
  db::Connection c = pool.acquire();
  db::Statement s(c, "SELECT details FROM audit_log WHERE action = ? ORDER BY rowid");
  s.bind(1, std::string(action));
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.column<std::string>(0));
  return out;
}

TEST(StatusFiles, WriteReadAndChooseTheNewestComplete) {
  testing::TempDir data;
  write_status_file(data / "backups" / "deep-verify-status.json", records::DeepVerifyStatus{});
  EXPECT_EQ(read_text(data / "backups" / "deep-verify-status.json"),
            "{\n  \"lastRunEpochMs\": null,\n  \"lastReport\": null\n}");
  EXPECT_FALSE(fs::exists(data / "backups" / "deep-verify-status.json.tmp"));
  put(data / "backups" / "deep-verify-status.json", "not json");
  EXPECT_FALSE(read_deep_verify_status(data.path()).last_run_epoch_ms.has_value());
  EXPECT_EQ(testing::outcome([&] {
              write_status_file(data / "backups" / "file" / "x.json", records::MirrorStatus{});
            }),
            "ok");
  put(data / "blocker", "x");
  EXPECT_EQ(testing::outcome(
                [&] { write_status_file(data / "blocker" / "x.json", records::MirrorStatus{}); }),
            "IoError: Not a directory (os error 20)");

  testing::TempDir series;
  put(series / "clinic-diff-20250101-000000.kdbk", "d");
  EXPECT_EQ(newest_complete_backup(series.path()), std::nullopt);
  put(series / "clinic-full-20250101-000000.kdbk", "f");
  fs::last_write_time(
      series / "clinic-full-20250101-000000.kdbk",
      fs::last_write_time(series / "clinic-diff-20250101-000000.kdbk") - std::chrono::hours(1));
  EXPECT_EQ(newest_complete_backup(series.path()), series / "clinic-full-20250101-000000.kdbk");

  EXPECT_EQ(restore_test_failure_text(std::string("boom")), "the backup could not be opened: boom");
  EXPECT_EQ(restore_test_failure_text(std::nullopt),
            "the backup file could not be read or failed authentication: it is damaged, truncated "
            "or was modified");
  EXPECT_EQ(restore_test_not_finished(RestoreCheckPhase::Documents).message(),
            "restore test not finished: documents");
}

TEST(StatusFiles, RestoreTestDueTable) {
  const std::uint64_t day = 86'400'000;
  const std::uint64_t now = 100 * day;
  struct Case {
    std::optional<std::uint64_t> last;
    std::uint32_t interval;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 7, true},  {std::nullopt, 0, false},
      {now + day, 7, true},     {now - 7 * day + 3'600'000, 7, false},
      {now - 7 * day, 7, true}, {now - 100 * day, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_test_due(records::DeepVerifyStatus{c.last, std::nullopt}, now, c.interval),
              c.due)
        << c.last.value_or(0) << " " << c.interval;
  }
}

constexpr std::string_view kPassphrase = "scheduled passphrase";

struct ScheduledVault {
  testing::TempVault vault;
  testing::TempDir outside;
  FileKeySet keys;
  NoRecount recount;
  std::string patient = documenttest::add_patient(*vault.pool());

  ScheduledVault() {
    std::array<std::uint8_t, 32> key{};
    util::fill_random(key);
    keys.current = db::Key32(key);
    const auto doc = documenttest::new_document(patient, "jpg", "scan.jpg");
    db::document_repository::create_with_new_id(vault.pool(), doc);
    fs::create_directories(vault.data_folder() / "patients" / patient / "originals");
    write_stored_file_bytes(vault.data_folder() / "patients" / patient / "originals" / "scan.jpg",
                            util::as_bytes("scan bytes"), &keys);
    put(vault.data_folder() / "secure" / "recovery.bin", "kit");
  }
  ScheduledBackupRequest request() {
    ScheduledBackupRequest r;
    r.data_folder = vault.data_folder();
    r.pool = vault.pool();
    r.database_key = vault.key();
    r.file_keys = &keys;
    r.destination = outside / "series";
    r.passphrase = std::string(kPassphrase);
    r.recount = &recount;
    r.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
    return r;
  }
};

TEST(ScheduledBackup, NotRunBeforeSetUpThenSeriesMirrorAndRestoreTest) {
  ScheduledVault v;
  auto r = v.request();
  EXPECT_TRUE(std::holds_alternative<ScheduledBackupNotRun>(run_scheduled_backup(r)));
  EXPECT_EQ(audit_rows(*v.vault.pool(), "backup_export"), 0);
  EXPECT_FALSE(fs::exists(r.destination));
  EXPECT_FALSE(backup_failure_snapshot().has_value());  // a run that did not start counts not

  // A run whose destination cannot be made fails and is counted.
  auto blocked = r;
  std::ofstream(v.outside / "not-a-folder") << "x";
  blocked.destination = v.outside / "not-a-folder" / "series";
  config::set_config_value(*v.vault.pool(), config::kSetupCompleteKey, "true");
  EXPECT_FALSE(std::holds_alternative<BackupSeriesOutcome>(run_scheduled_backup(blocked)));
  ASSERT_TRUE(backup_failure_snapshot().has_value());
  EXPECT_EQ(backup_failure_snapshot()->consecutive_failures, 1u);
  EXPECT_FALSE(backup_failure_snapshot()->last_success_ms.has_value());

  // Without a mirror: one backup_export entry; the restore test is due (no status yet).
  auto first = run_scheduled_backup(r);
  ASSERT_TRUE(std::holds_alternative<BackupSeriesOutcome>(first));
  const auto& outcome = std::get<BackupSeriesOutcome>(first);
  ASSERT_TRUE(backup_failure_snapshot().has_value());
  EXPECT_EQ(backup_failure_snapshot()->consecutive_failures, 0u);
  EXPECT_TRUE(backup_failure_snapshot()->last_success_ms.has_value());
  EXPECT_TRUE(outcome.kit_copied);
  EXPECT_EQ(audit_rows(*v.vault.pool(), "backup_export"), 1);
  EXPECT_EQ(audit_details(*v.vault.pool(), "backup_export")[0].rfind("scheduled full backup (", 0),
            0u);
  const auto status = read_deep_verify_status(v.vault.data_folder());
  ASSERT_TRUE(status.last_report.has_value());
  EXPECT_TRUE(status.last_report->ok)
      << (status.last_report->problems.empty() ? "" : status.last_report->problems[0]);
  const auto extract = audit_details(*v.vault.pool(), "backup_extract");
  ASSERT_EQ(extract.size(), 1u);
  EXPECT_EQ(extract[0].rfind("scheduled restore test of the newest complete backup: ok=true, ", 0),
            0u)
      << extract[0];

  // With a mirror: two backup_export entries; the restore test is not due again.
  r.mirror_folder = v.outside / "mirror";
  r.now = [] { return util::utc_now_millis() + std::chrono::seconds(5); };
  auto second = run_scheduled_backup(r);
  ASSERT_TRUE(std::holds_alternative<BackupSeriesOutcome>(second));
  EXPECT_EQ(audit_rows(*v.vault.pool(), "backup_export"), 3);
  EXPECT_EQ(
      audit_details(*v.vault.pool(), "backup_export")[2],
      "mirror copy of the scheduled backup verified (2 file(s) copied, 0 pruned)");  // the new
                                                                                     // complete
                                                                                     // backup is
                                                                                     // its own base
  EXPECT_EQ(audit_rows(*v.vault.pool(), "backup_extract"), 1);
  EXPECT_TRUE(read_mirror_status(v.vault.data_folder()).last_ok_at.has_value());

  // A failing series run writes nothing more.
  r.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(10); };
  auto refused = run_scheduled_backup(r);
  ASSERT_TRUE(std::holds_alternative<BackupSeriesFailure>(refused));
  EXPECT_EQ(audit_rows(*v.vault.pool(), "backup_export"), 3);
}

TEST(BackupMirror, CopiesVerifiesAndReportsEveryFailureAsAWord) {
  ScheduledVault v;
  const fs::path series = v.outside / "series";
  BackupSeriesRequest s;
  s.data_folder = v.vault.data_folder();
  s.passphrase = std::string(kPassphrase);
  s.destination = series;
  s.database_pool = v.vault.pool();
  s.database_key = v.vault.key();
  s.file_keys = &v.keys;
  s.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  s.now = [] { return util::utc_now_millis(); };
  const auto full = run_backup_series_now(s);
  put(series / "recovery-kit.kdrk", "kit");
  s.differential = true;
  s.now = [] { return util::utc_now_millis() + std::chrono::seconds(3); };
  const auto diff = run_backup_series_now(s);
  ASSERT_EQ(diff.kind, "differential");

  MirrorRequest m{
      v.vault.data_folder(),    series, v.outside / "mirror", std::nullopt, diff.file_name,
      std::string(kPassphrase), 0};
  // The mirror lacks the base: the base first, then the differential, then the kit.
  MirrorOutcome o = mirror_scheduled_backup(m);
  EXPECT_EQ(o.error, std::nullopt);
  EXPECT_EQ(o.copied,
            (std::vector<std::string>{full.file_name, diff.file_name, "recovery-kit.kdrk"}));
  EXPECT_EQ(read_text(m.mirror_folder / full.file_name), read_text(series / full.file_name));
  EXPECT_EQ(fs::last_write_time(m.mirror_folder / full.file_name),
            fs::last_write_time(series / full.file_name));

  // A base already there with the same bytes and an identical kit are not copied again; a
  // base that differs is replaced before "verified" is reported.
  o = mirror_scheduled_backup(m);
  EXPECT_EQ(o.copied, std::vector<std::string>{diff.file_name});
  put(m.mirror_folder / full.file_name, "stale copy");
  o = mirror_scheduled_backup(m);
  EXPECT_EQ(o.copied, (std::vector<std::string>{full.file_name, diff.file_name}));
  EXPECT_EQ(read_text(m.mirror_folder / full.file_name), read_text(series / full.file_name));
  EXPECT_EQ(mirror_outcome_summary(o),
            "mirror copy of the scheduled backup verified (2 file(s) copied, 0 pruned)");

  struct Case {
    std::string what;
    MirrorRequest request;
    std::string word;
  };
  MirrorRequest relative = m;
  relative.mirror_folder = "relative/mirror";
  MirrorRequest inside_data = m;
  inside_data.mirror_folder = v.vault.data_folder() / "mirror";
  MirrorRequest inside_series = m;
  inside_series.mirror_folder = series / "sub";
  MirrorRequest unreadable = m;
  unreadable.new_backup = "clinic-full-missing.kdbk";
  MirrorRequest unreachable = m;
  put(v.outside / "a-file", "x");
  unreachable.mirror_folder = v.outside / "a-file" / "mirror";
  const std::vector<Case> cases = {
      {"relative", relative, "invalid_folder"},
      {"inside the data folder", inside_data, "invalid_folder"},
      {"inside the backup folder", inside_series, "invalid_folder"},
      {"missing source", unreadable, "source_unreadable"},
      {"cannot be created", unreachable, "unreachable"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log({"keldrin_core::storage::backup_mirror"});
    const MirrorOutcome failed = mirror_scheduled_backup(c.request);
    EXPECT_EQ(failed.error, c.word) << c.what;
    EXPECT_EQ(log.matching("backup mirror: the copy to the mirror folder failed").size(), 1u)
        << c.what;
    const auto status = read_mirror_status(v.vault.data_folder());
    EXPECT_EQ(status.last_error, c.word) << c.what;
    EXPECT_TRUE(status.last_ok_at.has_value()) << "an earlier success is kept";
    EXPECT_EQ(mirror_outcome_summary(failed), "mirror copy of the scheduled backup FAILED (" +
                                                  c.word + "); the primary backup is unaffected");
  }
  EXPECT_FALSE(fs::exists(v.vault.data_folder() / "mirror"));
  EXPECT_FALSE(fs::exists(fs::path("relative")));

  // The overlap with the phone inbox is reported once when it begins and once when it ends.
  MirrorRequest overlap = m;
  overlap.inbox_folder = m.mirror_folder / "inbox";
  testing::LogCapture log({"keldrin_core::storage::backup_mirror"});
  EXPECT_EQ(mirror_scheduled_backup(overlap).error, "inbox_overlap");
  EXPECT_EQ(mirror_scheduled_backup(overlap).error, "inbox_overlap");
  EXPECT_EQ(mirror_scheduled_backup(m).error, std::nullopt);
  EXPECT_EQ(log.matching("overlaps the phone inbox folder").size(), 1u);
  EXPECT_EQ(log.matching("no longer overlap").size(), 1u);
  EXPECT_TRUE(log.matching("the copy to the mirror folder failed").empty());
  const auto ok = read_mirror_status(v.vault.data_folder());
  EXPECT_EQ(ok.last_error, std::nullopt);
  EXPECT_EQ(ok.last_error_at, std::nullopt);
}

TEST(PostRestoreVerification, RunsOnlyWithTheMarkerAndRemovesIt) {
  testing::TempVault vault;
  NoRecount recount;
  const fs::path backups = vault.data_folder() / "backups";
  const fs::path marker = backups / "restore-verify.pending";
  const auto no_delay = std::chrono::milliseconds(0);

  // No marker, or a folder of that name: nothing at all.
  run_post_restore_verification(vault.data_folder(), vault.pool(), recount, no_delay);
  fs::create_directories(marker);
  run_post_restore_verification(vault.data_folder(), vault.pool(), recount, no_delay);
  EXPECT_FALSE(fs::exists(backups / "last-restore-report.json"));
  EXPECT_EQ(audit_rows(*vault.pool(), "backup_restore"), 0);
  fs::remove(marker);

  // A sound vault without an audit key: ok, chain not checked.
  put(marker, "");
  {
    testing::LogCapture log({"keldrin_core::storage::restore_verify"});
    run_post_restore_verification(vault.data_folder(), vault.pool(), recount, no_delay);
    EXPECT_EQ(log.matching("post-restore verification passed").size(), 1u);
  }
  EXPECT_FALSE(fs::exists(marker));
  const std::string report = read_text(backups / "last-restore-report.json");
  EXPECT_EQ(report.rfind("{\n  \"ok\": true,\n  \"subject\": \"restored\",", 0), 0u) << report;
  const auto details = audit_details(*vault.pool(), "backup_restore");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].rfind("post-restore verification: ok=true, ", 0), 0u);
  EXPECT_NE(details[0].find("audit_chain=not_checked"), std::string::npos) << details[0];

  // One document whose file is missing: problems, the error line, the marker still removed.
  const std::string patient = documenttest::add_patient(*vault.pool());
  db::document_repository::create_with_new_id(
      vault.pool(), documenttest::new_document(patient, "jpg", "gone.jpg"));
  put(marker, "");
  {
    testing::LogCapture log({"keldrin_core::storage::restore_verify"});
    run_post_restore_verification(vault.data_folder(), vault.pool(), recount, no_delay);
    EXPECT_EQ(
        log.matching("post-restore verification found problems; see Settings > Backup problems=1")
            .size(),
        1u)
        << log.all_text();
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(read_text(backups / "last-restore-report.json").find("\"missingFiles\": 1"),
            std::string::npos);

  // A stopping program: nothing written, the marker kept.
  put(marker, "");
  const std::string before = read_text(backups / "last-restore-report.json");
  vault.pool()->close();
  {
    testing::LogCapture log({"keldrin_core::storage::restore_verify"});
    run_post_restore_verification(vault.data_folder(), vault.pool(), recount, no_delay,
                                  [](auto) {});
    EXPECT_EQ(log.matching("interrupted by a stop").size(), 1u) << log.all_text();
  }
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_text(backups / "last-restore-report.json"), before);
}

// A vault too busy to lend the check a connection: the run gives up after its attempts,
// writes no report and no audit entry, and keeps the marker so the next start tries again.
TEST(PostRestoreVerification, TimeOutWritesNothingAndKeepsTheMarker) {
  testing::TempVault vault;
  NoRecount recount;
  const fs::path backups = vault.data_folder() / "backups";
  const fs::path marker = backups / "restore-verify.pending";
  put(marker, "");
  std::shared_ptr<db::Pool> busy = restorechecktest::one_connection_pool(*vault.pool());
  {
    db::Connection held = busy->acquire();
    restorechecktest::PauseLog pauses;
    testing::LogCapture log({"keldrin_core::storage::restore_verify"});
    run_post_restore_verification(vault.data_folder(), busy, recount, std::chrono::milliseconds(0),
                                  pauses.pause());
    const auto warnings =
        log.matching("post-restore verification could not get a database connection in time");
    ASSERT_EQ(warnings.size(), 1u) << log.all_text();
    EXPECT_EQ(warnings[0].level, "warning");
    EXPECT_NE(warnings[0].message.find("phase=schema_version attempts=3"), std::string::npos)
        << warnings[0].message;
    EXPECT_TRUE(log.matching("post-restore verification passed").empty());
    EXPECT_EQ(pauses.pauses,
              std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(1000)));
  }
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(backups / "last-restore-report.json"));
  EXPECT_EQ(audit_rows(*vault.pool(), "backup_restore"), 0);

  // Once a connection is free the same marker gets its verdict.
  run_post_restore_verification(vault.data_folder(), busy, recount, std::chrono::milliseconds(0));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(backups / "last-restore-report.json"));
  EXPECT_EQ(audit_rows(*vault.pool(), "backup_restore"), 1);
}

}  // namespace
}  // namespace keldrin::storage
