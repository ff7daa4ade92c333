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
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/storage/backup_crypto.hpp"
#include "keldrin/core/storage/backup_scratch.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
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
  EXPECT_EQ(util::hex_lower(key), "090d6c84202e244b422e30e30e39ada1500db89065fd213fa1017de35b48df0a");
  // Another salt text gives an unrelated key; an empty passphrase is a passphrase too.
  EXPECT_NE(derive_backup_key("correct horse", "00112233445566778899aabbccddeef0"), key);
  EXPECT_NO_THROW(derive_backup_key("", "00112233445566778899aabbccddeeff"));
}

TEST(BackupCrypto, DerivationRefusesEmptyAndOverlongSalts) {
  EXPECT_EQ(testing::outcome([] { derive_backup_key("x", ""); }), "CryptoError: Encryption salt must not be empty");
  // 48 salt-text bytes fill the 64-character Base64 buffer exactly; 49 do not fit.
  EXPECT_NO_THROW(derive_backup_key("x", std::string(48, 'a')));
  EXPECT_TRUE(error_of([] { derive_backup_key("x", std::string(49, 'a')); }).message().starts_with("Invalid salt: "));
  // Argon2 wants 8 salt bytes: a 5-byte salt text gives 7 Base64 characters.
  EXPECT_TRUE(error_of([] { derive_backup_key("x", "abcde"); }).message().starts_with("Key derivation failed: "));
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
  EXPECT_EQ(write_header_json(minimal),
            R"({"format_version":3,"created_at":"2026-01-02T03:04:05.006Z","source_contract_version":24,)"
            R"("entry_count":2,"backup_kind":"full","source_schema_version":-3})");

  HeaderJson full = minimal;
  full.backup_kind = "differential";
  full.base_file = "clinic \"full\".kdbk";
  full.deleted_since_base = {"a/b"};
  full.audit_key_hex = "ab";
  full.base_digest = "cd";
  full.seal = 1;
  EXPECT_EQ(write_header_json(full),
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
  EXPECT_EQ(testing::outcome([] { read_header_json(R"({"format_version":1,"created_at":"x","entry_count":4})"); }),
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
  EXPECT_EQ(util::hex_lower(parse_audit_key_hex(std::string(64, 'A')).bytes()), std::string(64, 'a'));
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

  const TrialExtraction extraction = verify_backup_by_extraction(destination, kPassphrase, v.backups());
  EXPECT_EQ(extraction.backup_kind, "full");
  EXPECT_EQ(extraction.restored_entry_count, summary.entry_count);
  EXPECT_EQ(read_file(extraction.scratch_folder / "keldrin.db").substr(0, 15), "SQLite format 3");
  for (const auto& [name, content] : v.store) EXPECT_EQ(read_file(extraction.scratch_folder / name), content) << name;
  // The snapshot left the backups folder with the call.
  for (const auto& entry : fs::directory_iterator(v.backups())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".kdbk-export-")) << entry.path();
  }
  fs::remove_all(extraction.scratch_folder);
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
    EXPECT_TRUE(result == "ValidationError: Backup file is corrupt or was modified \u2014 could not decrypt it." ||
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
    EXPECT_EQ(testing::outcome([&] { verify_backup_file(copy, kPassphrase); }),
              "ValidationError: Backup file is corrupt or was modified \u2014 could not decrypt it.");
  }
  // Not a backup at all; a short file; bytes appended after the seal still verify but
  // change the whole-file digest.
  write_file(destination.parent_path() / "short.kdbk", "KDB");
  EXPECT_EQ(testing::outcome([&] { verify_backup_file(destination.parent_path() / "short.kdbk", kPassphrase); }),
            "ValidationError: Not a Keldrin backup file.");
  write_file(destination.parent_path() / "other.kdbk", std::string("KDBX\x01\x00 and more", 15));
  EXPECT_EQ(testing::outcome([&] { verify_backup_file(destination.parent_path() / "other.kdbk", kPassphrase); }),
            "ValidationError: Not a Keldrin backup file (bad signature).");
  write_file(destination.parent_path() / "appended.kdbk", original + "tail");
  const VerifiedBackup appended = verify_backup_file(destination.parent_path() / "appended.kdbk", kPassphrase);
  EXPECT_NE(appended.sha256, verify_backup_file(destination, kPassphrase).sha256);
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

}  // namespace
}  // namespace keldrin::storage
