// Portable backups end to end on a real vault: the file's bytes, its key derivation, the
// round trip through creation, verification and extraction, differentials and their base,
// the header limit, vanishing files, and the refusals of damaged or foreign files.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/storage/backup_crypto.hpp"
#include "keldrin/core/storage/backup_scratch.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/storage/portable_backup_verify.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {
namespace fs = std::filesystem;
using testing::error_of;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

constexpr std::string_view kPassphrase = "correct horse battery";

// A vault with two patients, each with one document whose original lies in the store.
struct BackupVault {
  keldrin::testing::TempVault vault;
  std::map<std::string, std::string> store;  // entry name -> content
  std::vector<std::string> patients;

  BackupVault() {
    for (int i = 0; i < 2; ++i) {
      const std::string patient = documenttest::add_patient(*vault.pool());
      patients.push_back(patient);
      db::NewDocument document = documenttest::new_document(patient);
      db::document_repository::create_with_new_id(vault.pool(), document);
      const std::string name = "patients/" + patient + "/originals/" + document.stored_filename;
      add_file(name, "original bytes of document " + std::to_string(i));
    }
  }
  void add_file(const std::string& name, const std::string& content) {
    store[name] = content;
    write_file(vault.data_folder() / name, content);
  }
  fs::path backups() const { return vault.data_folder() / "backups"; }

  PortableBackupRequest request(const fs::path& destination) const {
    PortableBackupRequest r;
    r.data_folder = vault.data_folder();
    r.live_pool = vault.pool();
    r.passphrase = std::string(kPassphrase);
    r.destination = destination;
    r.database_key = vault.key();
    return r;
  }
};

// ---------------------------------------------------------------------------------
// Key derivation and sealing

TEST(BackupCrypto, BackupKeyIsArgon2idOverTheBase64OfTheHexSaltText) {
  // Computed independently with the reference argon2 command (-id -t 2 -k 19456 -p 1 -l 32)
  // over the salt "MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmY", the unpadded Base64 of
  // the 32 hex digits below.
  const BackupKey key = derive_backup_key("correct horse", "00112233445566778899aabbccddeeff");
  EXPECT_EQ(util::hex_lower(key),
            "090d6c84202e244b422e30e30e39ada1500db89065fd213fa1017de35b48df0a");
  // Another salt text gives an unrelated key; an empty passphrase is a passphrase too.
  EXPECT_NE(derive_backup_key("correct horse", "00112233445566778899aabbccddeef0"), key);
  EXPECT_NO_THROW(derive_backup_key("", "00112233445566778899aabbccddeeff"));
}

TEST(BackupCrypto, DerivationRefusesEmptyAndOverlongSalts) {
  EXPECT_EQ(testing::outcome([] { derive_backup_key("x", ""); }),
            "CryptoError: Encryption salt must not be empty");
  // 48 salt-text bytes fill the 64-character Base64 buffer exactly; 49 do not fit.
  EXPECT_NO_THROW(derive_backup_key("x", std::string(48, 'a')));
  EXPECT_TRUE(error_of([] { derive_backup_key("x", std::string(49, 'a')); })
                  .message()
                  .starts_with("Invalid salt: "));
  // Argon2 wants 8 salt bytes: a 5-byte salt text gives 7 Base64 characters.
  EXPECT_TRUE(error_of([] { derive_backup_key("x", "abcde"); })
                  .message()
                  .starts_with("Key derivation failed: "));
}

TEST(BackupCrypto, SealedValuesOpenOnlyWithTheirKeyAndAssociatedData) {
  BackupKey key{};
  key[0] = 7;
  const auto plain = bytes_of("sealed text");
  const auto ad = bytes_of("context");
  const auto once = seal(plain, key, ad);
  const auto twice = seal(plain, key, ad);
  EXPECT_EQ(once.size(), plain.size() + 28);
  EXPECT_NE(once, twice);  // fresh nonces
  EXPECT_EQ(open_sealed(once, key, ad), plain);
  EXPECT_EQ(open_sealed(twice, key, ad), plain);

  BackupKey other = key;
  other[31] = 1;
  auto flipped = once;
  flipped[15] ^= 1;
  const std::string failed = "CryptoError: Decryption failed -- wrong key or corrupted data";
  EXPECT_EQ(testing::outcome([&] { open_sealed(once, other, ad); }), failed);
  EXPECT_EQ(testing::outcome([&] { open_sealed(once, key, bytes_of("other")); }), failed);
  EXPECT_EQ(testing::outcome([&] { open_sealed(flipped, key, ad); }), failed);
  EXPECT_EQ(testing::outcome([&] { open_sealed(std::vector<std::uint8_t>(12), key, {}); }), failed);
  EXPECT_EQ(testing::outcome([&] { open_sealed(std::vector<std::uint8_t>(11), key, {}); }),
            "CryptoError: Encrypted data too short");
}

// ---------------------------------------------------------------------------------
// Header records

TEST(BackupHeaderRecords, WriteKeysInOrderAndLeaveAbsentOnesOut) {
  HeaderJson minimal;
  minimal.created_at = "2026-01-02T03:04:05.006Z";
  minimal.entry_count = 2;
  minimal.source_schema_version = -3;
  EXPECT_EQ(
      write_header_json(minimal),
      R"({"format_version":3,"created_at":"2026-01-02T03:04:05.006Z","source_contract_version":24,)"
      R"("entry_count":2,"backup_kind":"full","source_schema_version":-3})");

  HeaderJson full = minimal;
  full.backup_kind = "differential";
  full.base_file = "clinic \"full\".kdbk";
  full.deleted_since_base = {"a/b"};
  full.audit_key_hex = "ab";
  full.base_digest = "cd";
  full.seal = 1;
  EXPECT_EQ(
      write_header_json(full),
      R"({"format_version":3,"created_at":"2026-01-02T03:04:05.006Z","source_contract_version":24,)"
      R"("entry_count":2,"backup_kind":"differential","base_file":"clinic \"full\".kdbk",)"
      R"("deleted_since_base":["a/b"],"audit_key_hex":"ab","source_schema_version":-3,)"
      R"("base_digest":"cd","seal":1})");
  EXPECT_EQ(write_seal_json({1, "ff"}), R"({"version":1,"sha256":"ff"})");

  // Reading: a missing kind is "full"; the four first keys are required.
  const HeaderJson read = read_header_json(
      R"({"format_version":1,"created_at":"x","source_contract_version":20,"entry_count":4})");
  EXPECT_EQ(read.backup_kind, "full");
  EXPECT_FALSE(read.seal.has_value());
  EXPECT_EQ(testing::outcome([] {
              read_header_json(R"({"format_version":1,"created_at":"x","entry_count":4})");
            }),
            "ValidationError: missing field `source_contract_version` at line 1 column 53");
}

TEST(BackupEntryPaths, AcceptPlainRelativeNamesOnly) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"keldrin.db", true},
      {"patients/p1/originals/scan.jpg", true},
      {"secure/audit-chain.receipt", true},
      {"", false},
      {"/patients/a", false},
      {"patients\\a", false},
      {"c:/a", false},
      {"patients//a", false},
      {"patients/a/", false},
      {"patients/./a", false},
      {"patients/../a", false},
      {"patients/a./b", false},
      {"patients/a /b", false},
      {"patients/CON/b", false},
      {"patients/lpt1.txt/b", false},
      {"other.db", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::outcome([&] { validate_entry_path(c.name); }) == "ok", c.accepted) << c.name;
  }
}

TEST(BackupAuditKeyHex, AcceptsEitherCaseAndRefusesBadText) {
  EXPECT_EQ(util::hex_lower(parse_audit_key_hex(std::string(64, 'A')).bytes()),
            std::string(64, 'a'));
  EXPECT_EQ(testing::outcome([] { parse_audit_key_hex(std::string(63, 'a')); }),
            "ValidationError: corrupt backup (audit key length)");
  EXPECT_EQ(testing::outcome([] { parse_audit_key_hex(std::string(65, 'a')); }),
            "ValidationError: corrupt backup (audit key length)");
  EXPECT_EQ(testing::outcome([] { parse_audit_key_hex(std::string(63, 'a') + "g"); }),
            "ValidationError: corrupt backup (audit key hex)");
}

// ---------------------------------------------------------------------------------
// Round trip

TEST(PortableBackup, RoundTripRestoresTheDatabaseAndEveryStoredFile) {
  BackupVault v;
  const fs::path destination = v.vault.data_folder().parent_path() / "out" / "clinic.kdbk";
  fs::create_directories(destination.parent_path());
  const PortableBackupSummary summary = build_portable_backup(v.request(destination));

  const std::string bytes = read_file(destination);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("KDBK\x01\x00\x01\x10", 8));
  EXPECT_EQ(summary.bytes_written, bytes.size());
  EXPECT_EQ(summary.entry_count, 1 + v.store.size());
  EXPECT_FALSE(fs::exists(destination.string() + ".part"));

  const VerifiedBackup verified = verify_backup_file(destination, kPassphrase);
  EXPECT_EQ(verified.sha256, hash_whole_file(destination));
  EXPECT_EQ(verified.entry_count, summary.entry_count + 1);  // and the seal

  const TrialExtraction extraction =
      verify_backup_by_extraction(destination, kPassphrase, v.backups());
  EXPECT_EQ(extraction.backup_kind, "full");
  EXPECT_EQ(extraction.restored_entry_count, summary.entry_count);
  EXPECT_EQ(read_file(extraction.scratch_folder / "keldrin.db").substr(0, 15), "SQLite format 3");
  for (const auto& [name, content] : v.store)
    EXPECT_EQ(read_file(extraction.scratch_folder / name), content) << name;
  // The snapshot left the backups folder with the call.
  for (const auto& entry : fs::directory_iterator(v.backups())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kdbk-export-")) << entry.path();
  }
  fs::remove_all(extraction.scratch_folder);
}

TEST(PortableBackup, EncryptedStoreFilesGoInAsTheirPlaintext) {
  BackupVault v;
  FileKeySet keys;
  keys.current =
      db::Key32(std::span<const std::uint8_t, 32>(std::vector<std::uint8_t>(32, 0x42).data(), 32));
  keys.previous =
      db::Key32(std::span<const std::uint8_t, 32>(std::vector<std::uint8_t>(32, 0x24).data(), 32));
  // Chunked envelopes under the current key, with chunks of 64 KiB so a file spans several;
  // one older one-shot file under the previous key, which a key change left behind.
  std::string large(200'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
  v.store.clear();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"patients/" + v.patients[0] + "/originals/large.bin", large},
      {"patients/" + v.patients[1] + "/originals/empty.bin", ""},
      {"library/originals/manual.pdf", "library manual"},
  };
  for (const auto& [name, content] : files) {
    std::size_t position = 0;
    fs::create_directories((v.vault.data_folder() / name).parent_path());
    encrypt_and_commit_bytes(v.vault.data_folder() / name, util::as_bytes(content), position, keys,
                             65536);
    v.store[name] = content;
  }
  const std::string old_name = "templates/letter.docx";
  fs::create_directories((v.vault.data_folder() / old_name).parent_path());
  write_stored_bytes(v.vault.data_folder() / old_name, util::as_bytes("old template"),
                     &*keys.previous);
  v.store[old_name] = "old template";
  ASSERT_NE(read_file(v.vault.data_folder() / files[0].first).substr(0, 4), large.substr(0, 4));

  PortableBackupRequest request = v.request(v.vault.data_folder().parent_path() / "keyed.kdbk");
  request.file_keys = &keys;
  build_portable_backup(request);
  const TrialExtraction extraction =
      verify_backup_by_extraction(request.destination, kPassphrase, v.backups());
  for (const auto& [name, content] : v.store) {
    EXPECT_EQ(read_file(extraction.scratch_folder / name), content) << name;
  }
  fs::remove_all(extraction.scratch_folder);

  // Under keys that do not open them, the files fail the backup; nothing is written.
  FileKeySet wrong;
  wrong.current =
      db::Key32(std::span<const std::uint8_t, 32>(std::vector<std::uint8_t>(32, 0x01).data(), 32));
  PortableBackupRequest unkeyed =
      v.request(v.vault.data_folder().parent_path() / "wrong-keys.kdbk");
  unkeyed.file_keys = &wrong;
  EXPECT_EQ(error_of([&] { build_portable_backup(unkeyed); }).kind(), ErrorKind::CryptoError);
  EXPECT_FALSE(fs::exists(unkeyed.destination));
  EXPECT_FALSE(fs::exists(unkeyed.destination.string() + ".part"));
}

TEST(PortableBackup, WrongPassphraseAndDamageAreRefusedWithTheirMessages) {
  BackupVault v;
  const fs::path destination = v.vault.data_folder().parent_path() / "clinic.kdbk";
  build_portable_backup(v.request(destination));
  EXPECT_EQ(testing::outcome([&] { verify_backup_file(destination, "wrong"); }),
            "ValidationError: Wrong passphrase \u2014 could not open the backup.");
  EXPECT_FALSE(fs::exists(v.backups() / "__kdbk_verify_"));

  const std::string original = read_file(destination);
  // One byte flipped at several places after the passphrase check: header, a name, a
  // chunk, the seal's digest.
  for (const std::size_t at : {std::size_t{100}, original.size() / 2, original.size() - 40}) {
    std::string damaged = original;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    const fs::path copy = destination.parent_path() / "damaged.kdbk";
    write_file(copy, damaged);
    const std::string result = testing::outcome([&] { verify_backup_file(copy, kPassphrase); });
    EXPECT_TRUE(result ==
                    "ValidationError: Backup file is corrupt or was modified \u2014 could not "
                    "decrypt it." ||
                result.starts_with("ValidationError: Corrupt backup") ||
                result.starts_with("IoError: portable backup I/O: "))
        << at << " " << result;
    // A flipped byte never passes.
    EXPECT_NE(result, "ok") << at;
  }
  // The last chunk's byte flipped: exactly the corrupt message.
  {
    std::string damaged = original;
    damaged[original.size() - 200] ^= 0x01;
    const fs::path copy = destination.parent_path() / "damaged.kdbk";
    write_file(copy, damaged);
    EXPECT_EQ(
        testing::outcome([&] { verify_backup_file(copy, kPassphrase); }),
        "ValidationError: Backup file is corrupt or was modified \u2014 could not decrypt it.");
  }
  // Not a backup at all; a short file; bytes appended after the seal still verify but
  // change the whole-file digest.
  write_file(destination.parent_path() / "short.kdbk", "KDB");
  EXPECT_EQ(testing::outcome(
                [&] { verify_backup_file(destination.parent_path() / "short.kdbk", kPassphrase); }),
            "ValidationError: Not a Keldrin backup file.");
  write_file(destination.parent_path() / "other.kdbk", std::string("KDBX\x01\x00 and more", 15));
  EXPECT_EQ(testing::outcome(
                [&] { verify_backup_file(destination.parent_path() / "other.kdbk", kPassphrase); }),
            "ValidationError: Not a Keldrin backup file (bad signature).");
  write_file(destination.parent_path() / "appended.kdbk", original + "tail");
  const VerifiedBackup appended =
      verify_backup_file(destination.parent_path() / "appended.kdbk", kPassphrase);
  EXPECT_NE(appended.sha256, verify_backup_file(destination, kPassphrase).sha256);
}

TEST(PortableBackup, BaselineOf64MiBIsCarriedAndOneByteMoreIsLeftOut) {
  BackupVault v;
  // Stamps whose baseline text is exactly `size` bytes: long names, the last one trimmed.
  const auto stamps_of_size = [](std::size_t size) {
    BaselineStamps stamps;
    // Each entry adds its quoted name, ":", the stamp object and a comma: about 2,050 bytes.
    for (std::size_t i = 0; i < size / 2060; ++i) {
      stamps["patients/p/originals/" + std::to_string(100000 + i) + std::string(2000, 'n')] = {1,
                                                                                               2};
    }
    const std::string last = "patients/p/originals/zzz";
    stamps[last] = {1, 2};
    const std::size_t now = write_baseline_json(stamps).size();
    stamps.erase(last);
    stamps[last + std::string(size - now, 'z')] = {1, 2};
    EXPECT_EQ(write_baseline_json(stamps).size(), size);
    return stamps;
  };
  for (const std::size_t size : {std::size_t{67'108'864}, std::size_t{67'108'865}}) {
    testing::LogCapture log({"keldrin_core::storage::portable_backup"});
    PortableBackupRequest request =
        v.request(v.vault.data_folder().parent_path() / "baseline.kdbk");
    request.baseline_stamps = stamps_of_size(size);
    build_portable_backup(request);
    const int fd = ::open(request.destination.c_str(), O_RDONLY | O_CLOEXEC);
    const BaseInspection inspection = inspect_base_backup(fd, kPassphrase);
    EXPECT_EQ(inspection.outcome, BaseInspectionOutcome::Usable);
    const bool carried = size == 67'108'864;
    EXPECT_EQ(inspection.baseline.has_value(), carried) << size;
    if (carried) {
      EXPECT_EQ(inspection.baseline->size(), request.baseline_stamps->size());
    }
    EXPECT_EQ(log.matching("the change baseline is too large to record").size(), carried ? 0u : 1u);
  }
}

TEST(PortableBackup, BusyVaultSkipsTheCheckpointAndStillBacksUp) {
  BackupVault v;
  // A reader in the middle of a transaction keeps the log from being truncated.
  db::Connection reader = v.vault.pool()->acquire();
  reader.execute_batch("BEGIN");
  EXPECT_EQ(reader.query_one<std::int64_t>("SELECT COUNT(*) FROM patients"), 2);
  {
    db::Connection writer = v.vault.pool()->acquire();
    writer.execute("UPDATE patients SET notes = 'after the reader' WHERE id = ?", v.patients[0]);
  }
  testing::LogCapture log({"keldrin_core::storage::portable_backup"});
  const fs::path destination = v.vault.data_folder().parent_path() / "busy.kdbk";
  build_portable_backup(v.request(destination));
  EXPECT_EQ(log.matching("Portable backup WAL checkpoint before export failed").size(), 1u);
  reader.execute_batch("COMMIT");
  EXPECT_EQ(verify_backup_file(destination, kPassphrase).entry_count, 2 + v.store.size());
}

TEST(PortableBackup, BlankPassphraseIsRefusedBeforeAnythingIsTouched) {
  BackupVault v;
  for (const std::string passphrase : {"", "   ", "\t\n"}) {
    PortableBackupRequest request = v.request(v.vault.data_folder().parent_path() / "x.kdbk");
    request.passphrase = passphrase;
    EXPECT_EQ(testing::outcome([&] { build_portable_backup(request); }),
              "ValidationError: A backup passphrase is required.");
  }
  EXPECT_FALSE(fs::exists(v.backups()));
  EXPECT_FALSE(fs::exists(v.vault.data_folder().parent_path() / "x.kdbk"));

  PortableBackupRequest full = v.request(v.vault.data_folder().parent_path() / "x.kdbk");
  full.base_digest = "ab";
  EXPECT_EQ(testing::outcome([&] { build_portable_backup(full); }),
            "ValidationError: internal: a complete backup cannot name a base");
  PortableBackupRequest diff = v.request(v.vault.data_folder().parent_path() / "x.kdbk");
  diff.kind = PortableBackupKind::Differential;
  diff.baseline_stamps = BaselineStamps{};
  EXPECT_EQ(testing::outcome([&] { build_portable_backup(diff); }),
            "ValidationError: internal: a differential backup cannot carry a baseline");
}

// ---------------------------------------------------------------------------------
// Hand-made files for the refusals the writer never produces

// Writes the framing, the passphrase check and `header_text` sealed under `passphrase`,
// then `entry_count`.
void write_crafted_backup(const fs::path& path, std::string_view passphrase,
                          std::string_view header_text, std::uint64_t entry_count) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  BackupHashingWriter writer(fd);
  const std::string salt_hex = "0102030405060708090a0b0c0d0e0f10";
  const auto salt = util::hex_decode(salt_hex).value();
  const BackupKey key = derive_backup_key(passphrase, salt_hex);
  writer.write(util::as_bytes("KDBK"));
  const std::uint8_t framing[4] = {1, 0, 1, 16};
  writer.write(framing);
  writer.write(salt);
  write_length_prefixed(writer, seal(util::as_bytes(kPassphraseCheckLabel), key, {}));
  write_length_prefixed(writer, seal(util::as_bytes(header_text), key, {}));
  writer.write_u64(entry_count);
  writer.flush();
}

TEST(PortableBackupHeader, VersionsBeyondThisBuildAreRefused) {
  keldrin::testing::TempDir dir;
  const fs::path path = dir.path() / "crafted.kdbk";
  struct Case {
    std::string header;
    std::string outcome;
  };
  const std::string head = R"({"format_version":)";
  const std::vector<Case> cases = {
      {head + R"(3,"created_at":"x","source_contract_version":25,"entry_count":0})",
       "ValidationError: This backup was made by a NEWER version of Keldrin. Update this app "
       "before restoring it."},
      {head + R"(3,"created_at":"x","source_contract_version":24,"entry_count":1,"seal":2})",
       "ValidationError: This backup was made by a NEWER version of Keldrin. Update this app "
       "before restoring it."},
      {head + R"(4,"created_at":"x","source_contract_version":24,"entry_count":0})",
       "ValidationError: This backup uses an unsupported format (version 4)."},
      {head + R"(3,"created_at":"x","source_contract_version":24,"entry_count":0,"seal":1})",
       "ValidationError: Backup file is corrupt or was modified \u2014 could not decrypt it."},
      {head + R"(3,"created_at":"x","source_contract_version":24,"entry_count":5})",
       "ValidationError: Corrupt backup (entry count)."},
      {R"({"created_at":"x"})",
       "ValidationError: corrupt backup header: missing field `format_version` at line 1 column "
       "18"},
  };
  for (const Case& c : cases) {
    write_crafted_backup(path, kPassphrase, c.header, 0);
    EXPECT_EQ(testing::outcome([&] { verify_backup_file(path, kPassphrase); }), c.outcome)
        << c.header;
  }
}

// ---------------------------------------------------------------------------------
// Limits of the writer

TEST(PortableBackupWriter, HeaderOf8164BytesIsWrittenAnd8165Refused) {
  BackupVault v;
  const fs::path snapshot = v.vault.data_folder().parent_path() / "snapshot.db";
  write_file(snapshot, "not really a database");
  // The header of a differential carrying nothing, with one deleted name of length `n`.
  HeaderJson probe;
  probe.created_at = std::string(24, 'x');
  probe.entry_count = 2;
  probe.backup_kind = "differential";
  probe.deleted_since_base = {"patients/"};
  probe.seal = 1;
  const std::size_t base = write_header_json(probe).size() - probe.deleted_since_base[0].size();

  for (const std::size_t text_size : {std::size_t{8164}, std::size_t{8165}}) {
    PortableBackupWriteRequest request;
    request.data_folder = v.vault.data_folder();
    request.database_snapshot = snapshot;
    request.passphrase = std::string(kPassphrase);
    request.destination =
        v.vault.data_folder().parent_path() / ("limit-" + std::to_string(text_size) + ".kdbk");
    request.kind = PortableBackupKind::Differential;
    request.carried_names = NameSet{};
    request.base_names = NameSet{"patients/x"};
    request.vanished_names = NameSet{"patients/" + std::string(text_size - base - 9, 'a')};
    // Only the vanished name is left out: every store file would be new to the base.
    request.pruned_patients = NameSet(v.patients.begin(), v.patients.end());
    const std::string result = testing::outcome([&] { write_portable_backup_file(request); });
    if (text_size == 8164) {
      EXPECT_EQ(result, "ok");
      EXPECT_EQ(verify_backup_file(request.destination, kPassphrase).entry_count, 2u);
    } else {
      EXPECT_EQ(result,
                "ValidationError: Backup metadata exceeds the supported header size. Create a "
                "complete backup instead.");
      EXPECT_FALSE(fs::exists(request.destination));
      EXPECT_FALSE(fs::exists(request.destination.string() + ".part"));
    }
  }
}

TEST(PortableBackupWriter, FatDestinationsRefuseBackupsAboveTheirFileLimit) {
  BackupVault v;
  const fs::path snapshot = v.vault.data_folder().parent_path() / "snapshot.db";
  write_file(snapshot, "db");
  // A sparse store file takes the total to exactly 4 GiB without using the disk.
  const fs::path big = v.vault.data_folder() / "library" / "originals" / "big.bin";
  write_file(big, "");
  std::uint64_t others = 2;  // the snapshot
  for (const auto& [name, content] : v.store) others += content.size();
  fs::resize_file(big, 4'294'967'296ull - others);
  PortableBackupWriteRequest request;
  request.data_folder = v.vault.data_folder();
  request.database_snapshot = snapshot;
  request.passphrase = std::string(kPassphrase);
  request.destination = v.vault.data_folder().parent_path() / "fat.kdbk";
  request.destination_file_system = std::optional<std::string>("FAT32");
  EXPECT_EQ(
      testing::outcome([&] { write_portable_backup_file(request); }),
      "ValidationError: the destination drive cannot hold a file this large (its file system "
      "limits one file "
      "to 4095 MB). Choose a drive formatted as NTFS or exFAT, or export a smaller selection.");
  EXPECT_FALSE(fs::exists(request.destination.string() + ".part"));
  // A volume without a per-file limit takes the backup.
  request.destination_file_system = std::optional<std::string>("EXT4");
  fs::resize_file(big, 1);
  EXPECT_EQ(testing::outcome([&] { write_portable_backup_file(request); }), "ok");
}

// Hands out plain files, and while the first patient file is being sized deletes the
// "doomed" library files, so they vanish between the walk and their turn. With `again`,
// each attempt plants the next doomed file for the following walk.
class VanishingSource final : public StoredPlaintextSource {
 public:
  VanishingSource(fs::path library, bool again) : library_(std::move(library)), again_(again) {}
  std::uint64_t plaintext_size(const fs::path& path) const override {
    if (path.string().find("/patients/") != std::string::npos && !struck_this_attempt_) {
      struck_this_attempt_ = true;
      for (const auto& entry : fs::directory_iterator(library_)) fs::remove(entry.path());
      if (again_)
        write_file(library_ / ("doomed-" + std::to_string(++planted_) + ".pdf"), "doomed");
    }
    return plain_file_source().plaintext_size(path);
  }
  void read_plaintext(const fs::path& path, const PlaintextSink& sink) const override {
    plain_file_source().read_plaintext(path, sink);
  }
  void next_attempt() const { struck_this_attempt_ = false; }

 private:
  fs::path library_;
  bool again_;
  mutable bool struck_this_attempt_ = false;
  mutable int planted_ = 0;
};

// Starts each attempt afresh: a source is sized from the first patient file per write.
class PerAttemptSource final : public StoredPlaintextSource {
 public:
  explicit PerAttemptSource(const VanishingSource& inner) : inner_(inner) {}
  std::uint64_t plaintext_size(const fs::path& path) const override {
    if (path.string().find("/patients/") != std::string::npos && ++calls_ % 2 == 1)
      inner_.next_attempt();
    return inner_.plaintext_size(path);
  }
  void read_plaintext(const fs::path& path, const PlaintextSink& sink) const override {
    inner_.read_plaintext(path, sink);
  }

 private:
  const VanishingSource& inner_;
  mutable int calls_ = 0;
};

TEST(PortableBackup, FilesVanishingMidWriteAreLeftOutOfASecondWrite) {
  BackupVault v;
  const fs::path library = v.vault.data_folder() / "library" / "originals";
  write_file(library / "doomed-0.pdf", "doomed");
  const VanishingSource vanishing(library, false);
  PortableBackupRequest request = v.request(v.vault.data_folder().parent_path() / "vanish.kdbk");
  request.stored_files = &vanishing;
  const PortableBackupSummary summary = build_portable_backup(request);
  EXPECT_EQ(summary.entry_count, 1 + v.store.size());
  const TrialExtraction extraction =
      verify_backup_by_extraction(request.destination, kPassphrase, v.backups());
  EXPECT_FALSE(fs::exists(extraction.scratch_folder / "library"));
  for (const auto& [name, content] : v.store)
    EXPECT_EQ(read_file(extraction.scratch_folder / name), content);
  fs::remove_all(extraction.scratch_folder);
}

TEST(PortableBackup, FilesThatKeepVanishingAbortAfterThreeWrites) {
  BackupVault v;
  const fs::path library = v.vault.data_folder() / "library" / "originals";
  write_file(library / "doomed-0.pdf", "doomed");
  const VanishingSource vanishing(library, true);
  const PerAttemptSource per_attempt(vanishing);
  PortableBackupRequest request = v.request(v.vault.data_folder().parent_path() / "vanish.kdbk");
  request.stored_files = &per_attempt;
  EXPECT_EQ(testing::outcome([&] { build_portable_backup(request); }),
            "IoError: Portable backup ABORTED after 3 attempts: patient files kept disappearing "
            "mid-write (1 still "
            "missing on the last try). If files are being deleted this fast, retry when the clinic "
            "is idle; if they "
            "are vanishing on their own, check the disk for errors.");
  EXPECT_FALSE(fs::exists(request.destination));
  EXPECT_FALSE(fs::exists(request.destination.string() + ".part"));
  for (const auto& entry : fs::directory_iterator(v.backups())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kdbk-export-")) << entry.path();
  }
}

// ---------------------------------------------------------------------------------
// Differentials

struct Series {
  BackupVault v;
  fs::path folder;
  fs::path full;
  fs::path diff;
  std::string full_digest;

  Series() : folder(v.vault.data_folder().parent_path() / "series") {
    fs::create_directories(folder);
    full = folder / "clinic-full-1.kdbk";
    PortableBackupRequest complete = v.request(full);
    complete.baseline_stamps = scan_backup_source_stamps(v.vault.data_folder());
    build_portable_backup(complete);

    // Inspect the complete backup as the series does before it builds on it.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    const BaseInspection inspection = inspect_base_backup(fd, kPassphrase);
    EXPECT_EQ(inspection.outcome, BaseInspectionOutcome::Usable);
    full_digest = inspection.sha256;
    const BaselineStamps baseline = inspection.baseline.value_or(BaselineStamps{});

    // One file changes, one is deleted, one is new.
    auto it = v.store.begin();
    const std::string changed = it->first;
    const std::string removed = (++it)->first;
    v.add_file(changed, "changed content");
    fs::remove(v.vault.data_folder() / removed);
    v.store.erase(removed);
    v.add_file("library/originals/new.pdf", "new library file");

    const BaselineStamps now = scan_backup_source_stamps(v.vault.data_folder());
    NameSet change_set;
    for (const auto& [name, stamp] : now) {
      const auto before = baseline.find(name);
      if (before == baseline.end() || !(before->second == stamp)) change_set.insert(name);
    }
    NameSet base_names;
    for (const auto& [name, stamp] : baseline) base_names.insert(name);

    diff = folder / "clinic-diff-2.kdbk";
    PortableBackupRequest differential = v.request(diff);
    differential.kind = PortableBackupKind::Differential;
    differential.base_file = full.filename().string();
    differential.base_digest = full_digest;
    differential.change_set = change_set;
    differential.base_names = base_names;
    build_portable_backup(differential);
  }
};

TEST(PortableBackupDifferential, HeaderNamesItsBaseAndRestoreReproducesTheStore) {
  Series s;
  const BackupSummary summary = read_backup_summary(s.diff, kPassphrase);
  EXPECT_TRUE(summary.is_differential);
  EXPECT_EQ(summary.base_file, s.full.filename().string());
  EXPECT_EQ(summary.base_digest, s.full_digest);
  EXPECT_EQ(s.full_digest, verify_backup_file(s.full, kPassphrase).sha256);

  OpenedBackup opened = open_backup_at_path(s.diff, kPassphrase);
  EXPECT_EQ(opened.header.deleted_since_base.size(), 1u);
  const fs::path target = s.folder / "restored";
  restore_backup_to_folder(opened, kPassphrase, s.diff, target);
  std::map<std::string, std::string> restored;
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    if (!entry.is_regular_file() || entry.path().filename() == "keldrin.db") continue;
    restored[fs::relative(entry.path(), target).generic_string()] = read_file(entry.path());
  }
  EXPECT_EQ(restored, s.v.store);
  EXPECT_EQ(read_file(target / "keldrin.db").substr(0, 15), "SQLite format 3");
}

TEST(PortableBackupDifferential, RenamedBaseIsFoundByContentAndAMissingOneIsNamed) {
  Series s;
  fs::rename(s.full, s.folder / "Renamed Copy.KDBK");
  {
    testing::LogCapture log({"keldrin_core::storage::portable_backup"});
    OpenedBackup opened = open_backup_at_path(s.diff, kPassphrase);
    EXPECT_GT(restore_backup_to_folder(opened, kPassphrase, s.diff, s.folder / "a"), 0u);
    EXPECT_EQ(log.matching("differential restore found its complete backup by content under a "
                           "different file name")
                  .size(),
              1u);
  }
  // A file of another extension is no candidate.
  fs::rename(s.folder / "Renamed Copy.KDBK", s.folder / "renamed.bak");
  OpenedBackup opened = open_backup_at_path(s.diff, kPassphrase);
  EXPECT_EQ(testing::outcome(
                [&] { restore_backup_to_folder(opened, kPassphrase, s.diff, s.folder / "b"); }),
            "ValidationError: The complete backup this changes-only file belongs to is not in its "
            "folder, or it has "
            "been modified. Put the original complete backup back next to this file (its name does "
            "not matter) and "
            "try again.");
}

TEST(PortableBackupDifferential, BaseInspectionTellsItsOutcomes) {
  Series s;
  const auto inspect = [](const fs::path& path, std::string_view passphrase) {
    return inspect_base_backup(::open(path.c_str(), O_RDONLY | O_CLOEXEC), passphrase);
  };
  const BaseInspection wrong = inspect(s.full, "other passphrase");
  EXPECT_EQ(wrong.outcome, BaseInspectionOutcome::WrongPassphrase);
  EXPECT_EQ(wrong.sha256, s.full_digest);
  EXPECT_EQ(inspect(s.diff, kPassphrase).outcome, BaseInspectionOutcome::NotSealedComplete);
  std::string damaged = read_file(s.full);
  damaged[damaged.size() - 200] ^= 1;
  write_file(s.folder / "damaged.kdbk", damaged);
  const BaseInspection broken = inspect(s.folder / "damaged.kdbk", kPassphrase);
  EXPECT_EQ(broken.outcome, BaseInspectionOutcome::Damaged);
  EXPECT_NE(broken.sha256, s.full_digest);
  write_file(s.folder / "text.kdbk", "plain text");
  EXPECT_EQ(inspect(s.folder / "text.kdbk", kPassphrase).outcome, BaseInspectionOutcome::Damaged);
}

// ---------------------------------------------------------------------------------
// The restore test end to end, with the audit chain and its receipts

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

TEST(PortableBackupVerify, RestoredVaultKeepsItsReceiptsAndItsChainVerifies) {
  BackupVault v;
  const db::Key32 audit_key = db::audit_key_file(v.vault.data_folder());
  for (int i = 0; i < 3; ++i) {
    audit::NewAuditEntry entry;
    entry.action = "update";
    entry.entity_type = "patient";
    entry.entity_id = v.patients[0];
    audit::append_chained_entry(*v.vault.pool(), audit_key, entry);
  }
  const std::map<std::string, std::string> receipts = {
      {"secure/audit-chain.receipt", "{\"rows\":3}"},
      {"secure/mcp-audit-chain.receipt", "{\"rows\":0}"},
  };
  for (const auto& [name, content] : receipts) write_file(v.vault.data_folder() / name, content);
  // Other secure files (the sealed keys) never leave the vault.
  ASSERT_TRUE(fs::exists(v.vault.data_folder() / "secure" / "audit-key.bin"));

  const fs::path destination = v.vault.data_folder().parent_path() / "clinic.kdbk";
  build_portable_backup(v.request(destination));

  const TrialExtraction extraction =
      verify_backup_by_extraction(destination, kPassphrase, v.backups());
  for (const auto& [name, content] : receipts)
    EXPECT_EQ(read_file(extraction.scratch_folder / name), content);
  EXPECT_FALSE(fs::exists(extraction.scratch_folder / "secure" / "audit-key.bin"));
  EXPECT_FALSE(fs::exists(extraction.scratch_folder / "secure" / "db-key.bin"));
  ASSERT_TRUE(extraction.audit_key.has_value());
  EXPECT_EQ(*extraction.audit_key, audit_key);
  fs::remove_all(extraction.scratch_folder);

  NoRecount recount;
  const records::RestoreVerificationReport report =
      verify_portable_backup(destination, kPassphrase, v.vault.data_folder(), recount);
  EXPECT_TRUE(report.ok) << (report.problems.empty() ? "" : report.problems.front());
  EXPECT_EQ(report.audit_chain, "intact");
  EXPECT_GE(report.audit_rows_verified, 3u);
  EXPECT_EQ(report.schema_version, db::MIGRATOR().highest_version());
  EXPECT_EQ(report.backup_kind, "full");
  // Nothing of the test stays behind.
  for (const auto& entry : fs::directory_iterator(v.backups())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("__kdbk_verify_")) << entry.path();
  }
}

TEST(PortableBackupVerify, SchemaVersionPhaseFlagsADatabaseBeyondThisBuildOnce) {
  keldrin::testing::TempVault vault;
  records::RestoreVerificationReport report = not_checked_report("backup");
  EXPECT_EQ(check_restored_schema_version(*vault.pool(), report), std::nullopt);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_TRUE(report.restorable_by_this_version);
  {
    db::Connection c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (?, 'from a newer build', 1, x'00', 0)",
        db::MIGRATOR().highest_version() + 1);
  }
  EXPECT_EQ(check_restored_schema_version(*vault.pool(), report), std::nullopt);
  EXPECT_EQ(check_restored_schema_version(*vault.pool(), report), std::nullopt);
  EXPECT_FALSE(report.restorable_by_this_version);
  EXPECT_EQ(report.problems, (std::vector<std::string>{std::string(kBackupTooNewProblem)}));
}

TEST(PortableBackupVerify, WrongPassphraseIsAnErrorAndDamageAProblem) {
  BackupVault v;
  const fs::path destination = v.vault.data_folder().parent_path() / "clinic.kdbk";
  build_portable_backup(v.request(destination));
  NoRecount recount;
  EXPECT_EQ(testing::outcome([&] {
              verify_portable_backup(destination, "nope", v.vault.data_folder(), recount);
            }),
            "ValidationError: Wrong passphrase \u2014 could not open the backup.");
  std::string damaged = read_file(destination);
  damaged[damaged.size() - 200] ^= 1;
  write_file(destination, damaged);
  const records::RestoreVerificationReport report =
      verify_portable_backup(destination, kPassphrase, v.vault.data_folder(), recount);
  EXPECT_FALSE(report.ok);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0],
            "the backup could not be opened: Backup file is corrupt or was modified \u2014 could "
            "not decrypt it.");
  for (const auto& entry : fs::directory_iterator(v.backups())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("__kdbk_verify_")) << entry.path();
  }
}

TEST(PortableBackupRestore, CandidateBaseNamesTakeOnlyOtherRegularBackupFiles) {
  keldrin::testing::TempDir dir;
  for (const char* name : {"x.KDBK", "y.kdbk", "z.kdbk.tmp", ".kdbk", "u.kdbkx", "t.kdb"}) {
    write_file(dir / name, "content");
  }
  fs::create_directories(dir / "w.kdbk");
  fs::create_symlink(dir / "x.KDBK", dir / "l.kdbk");
  struct Case {
    std::optional<std::string> own;
    std::string base;
    std::vector<std::string> answered;
  };
  const std::vector<Case> cases = {
      {"y.kdbk", "x.KDBK", {}},
      {"y.kdbk", "v.kdbk", {"x.KDBK"}},
      {"y.kdbk", "x.kdbk", {"x.KDBK"}},
      {std::nullopt, "v.kdbk", {"x.KDBK", "y.kdbk"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names = candidate_base_names(dir.path(), c.own, c.base);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.answered) << "base " << c.base;
  }
  EXPECT_TRUE(candidate_base_names(dir / "missing", std::nullopt, "v.kdbk").empty());
}

}  // namespace
}  // namespace keldrin::storage
