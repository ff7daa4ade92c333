// The portable backup layout read back entry by entry: streamed entries and their pieces,
// the roles of the metadata and seal entries, and the refusals of files that break the
// layout. Files are built piece by piece with the format's own writers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "keldrin/core/storage/backup_streamed_entry.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kPassphrase = "format passphrase";
constexpr std::string_view kSaltHex = "00112233445566778899aabbccddeeff";
const std::string kCorrupt =
    "ValidationError: Backup file is corrupt or was modified \u2014 could not decrypt it.";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Plaintext from memory, keyed by path.
class MemorySource final : public StoredPlaintextSource {
 public:
  std::map<fs::path, std::string> files;
  std::uint64_t plaintext_size(const fs::path& path) const override {
    return files.at(path).size();
  }
  void read_plaintext(const fs::path& path, const PlaintextSink& sink) const override {
    const std::string& text = files.at(path);
    for (std::size_t at = 0; at < text.size(); at += 1'000'000) {
      sink(util::as_bytes(std::string_view(text).substr(at, 1'000'000)));
    }
  }
};

struct Entry {
  std::string name;
  std::string content;
  bool inline_form = false;
};

struct Crafted {
  std::vector<std::pair<std::uint64_t, std::uint64_t>>
      content_ranges;  // per entry, after its name blob
};

// Writes a backup of `entries` (plus the seal entry when `sealed`) with the given header
// fields; answers where each entry's content lies.
Crafted craft(const fs::path& path, const std::vector<Entry>& entries, bool sealed = true,
              const std::string& kind = "full",
              const std::function<void(HeaderJson&)>& adjust = {}) {
  Crafted crafted;
  const BackupKey key = derive_backup_key(kPassphrase, kSaltHex);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  BackupHashingWriter writer(fd);
  writer.write(util::as_bytes("KDBK"));
  const std::uint8_t framing[4] = {1, 0, 1, 16};
  writer.write(framing);
  writer.write(util::hex_decode(kSaltHex).value());
  write_length_prefixed(writer, seal(util::as_bytes(kPassphraseCheckLabel), key, {}));
  HeaderJson header;
  header.created_at = "2026-01-01T00:00:00.000Z";
  header.entry_count = entries.size() + (sealed ? 1 : 0);
  header.backup_kind = kind;
  if (sealed) header.seal = 1;
  if (adjust) adjust(header);
  write_length_prefixed(writer, seal(util::as_bytes(write_header_json(header)), key, {}));
  writer.write_u64(header.entry_count);
  MemorySource source;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    write_length_prefixed(writer, seal(util::as_bytes(e.name), key, {}));
    const std::uint64_t start = writer.bytes_written();
    if (e.inline_form) {
      write_length_prefixed(writer, seal(util::as_bytes(e.content), key, {}));
    } else {
      source.files[e.name] = e.content;
      write_streamed_backup_entry(writer, key, i, source, e.name, e.content.size());
    }
    crafted.content_ranges.emplace_back(start, writer.bytes_written());
  }
  if (sealed) {
    const std::string seal_text = write_seal_json({1, writer.digest_hex()});
    write_length_prefixed(writer, seal(util::as_bytes(kSealEntryName), key, {}));
    write_length_prefixed(writer, seal(util::as_bytes(seal_text), key, {}));
  }
  writer.flush();
  return crafted;
}

std::string verify_outcome(const fs::path& path) {
  return testing::outcome([&] { verify_backup_file(path, kPassphrase); });
}

TEST(BackupStreamedEntry, PiecesFollowTheSizeAndTheBytesAppendedAreCounted) {
  testing::TempDir dir;
  const BackupKey key = derive_backup_key(kPassphrase, kSaltHex);
  struct Case {
    std::uint64_t size;
    std::uint64_t pieces;
  };
  const std::vector<Case> cases = {{0, 1},
                                   {1, 1},
                                   {kBackupChunkSize, 1},
                                   {kBackupChunkSize + 1, 2},
                                   {2ull * kBackupChunkSize, 2}};
  for (const Case& c : cases) {
    MemorySource source;
    source.files["f"] = std::string(c.size, 'z');
    const int fd =
        ::open((dir.path() / "s").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    BackupHashingWriter writer(fd);
    const std::uint64_t appended = write_streamed_backup_entry(writer, key, 3, source, "f", c.size);
    // Marker, the 40-byte meta blob, then every piece: 8 + 28 + its plaintext.
    EXPECT_EQ(appended, 8 + (8 + 40) + c.pieces * (8 + 28) + c.size) << c.size;
    EXPECT_EQ(writer.bytes_written(), appended);
  }
  // A source that delivers another size than announced fails the entry.
  MemorySource grown;
  grown.files["f"] = "longer than announced";
  const int fd = ::open((dir.path() / "s").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  BackupHashingWriter writer(fd);
  EXPECT_EQ(testing::outcome([&] { write_streamed_backup_entry(writer, key, 0, grown, "f", 4); }),
            "IoError: a file changed size while the backup was being written");
  EXPECT_EQ(testing::outcome([&] { write_streamed_backup_entry(writer, key, 0, grown, "f", 40); }),
            "IoError: a file changed size while the backup was being written");
}

TEST(BackupLayout, WellFormedFilesRestoreEveryEntry) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "ok.kdbk";
  craft(path, {{"kdbackup/baseline.json", R"({"version":1,"stamps":{}})", true},
               {"keldrin.db", "database bytes"},
               {"patients/p/originals/empty.bin", ""},
               {"patients/p/originals/big.bin", std::string(kBackupChunkSize + 5, 'q')},
               {"secure/db-key.bin", "never restored"}});
  EXPECT_EQ(verify_outcome(path), "ok");
  OpenedBackup opened = open_backup_at_path(path, kPassphrase);
  // The baseline and the seal are metadata; the key file is read but not written.
  EXPECT_EQ(apply_portable_restore(opened, dir.path() / "out"), 3u);
  EXPECT_EQ(read_file(dir.path() / "out/keldrin.db"), "database bytes");
  EXPECT_TRUE(fs::exists(dir.path() / "out/patients/p/originals/empty.bin"));
  EXPECT_EQ(fs::file_size(dir.path() / "out/patients/p/originals/big.bin"), kBackupChunkSize + 5);
  EXPECT_FALSE(fs::exists(dir.path() / "out/secure"));
  EXPECT_FALSE(fs::exists(dir.path() / "out/keldrin.db.partial"));

  // An unsealed (older) backup may carry inline content and a seal.json anywhere.
  craft(path, {{"kdbackup/seal.json", "{}", true}, {"keldrin.db", "inline database", true}}, false);
  EXPECT_EQ(verify_outcome(path), "ok");
}

TEST(BackupLayout, EntriesOutOfTheirPlaceAreRefused) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "bad.kdbk";
  const std::vector<std::pair<std::vector<Entry>, std::string>> cases = {
      {{{"keldrin.db", "db"}, {"kdbackup/baseline.json", "{}", true}}, "full"},
      {{{"kdbackup/baseline.json", R"({"version":1,"stamps":{}})", true}, {"keldrin.db", "db"}},
       "differential"},
      {{{"kdbackup/seal.json", "{}", true}, {"keldrin.db", "db"}}, "full"},
      {{{"keldrin.db", "inline in a sealed file", true}}, "full"},
  };
  for (const auto& [entries, kind] : cases) {
    craft(path, entries, true, kind);
    EXPECT_EQ(verify_outcome(path), kCorrupt) << entries.front().name << " " << kind;
  }
  craft(path, {{"keldrin.db", "db"}, {"patients/../x", "y"}});
  EXPECT_EQ(verify_outcome(path), "ValidationError: Backup contains an unexpected entry path.");
}

TEST(BackupLayout, MovedContentAndDamagedChunksFailAuthentication) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "moved.kdbk";
  const Crafted crafted =
      craft(path, {{"patients/p/originals/a", "AAAA"}, {"patients/p/originals/b", "BBBB"}});
  std::string bytes = read_file(path);
  const auto [a_start, a_end] = crafted.content_ranges[0];
  const auto [b_start, b_end] = crafted.content_ranges[1];
  ASSERT_EQ(a_end - a_start, b_end - b_start);
  const std::string a = bytes.substr(a_start, a_end - a_start);
  bytes.replace(a_start, a.size(), bytes.substr(b_start, b_end - b_start));
  bytes.replace(b_start, a.size(), a);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(verify_outcome(path), kCorrupt);

  // A restore that meets a damaged third entry keeps the first two and not the third.
  const Crafted three = craft(path, {{"keldrin.db", "db"},
                                     {"patients/p/originals/a", "AAAA"},
                                     {"patients/p/originals/c", "CCCC"}});
  bytes = read_file(path);
  bytes[three.content_ranges[2].second - 3] ^= 1;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  OpenedBackup opened = open_backup_at_path(path, kPassphrase);
  EXPECT_EQ(testing::outcome([&] { apply_portable_restore(opened, dir.path() / "out"); }),
            kCorrupt);
  EXPECT_EQ(read_file(dir.path() / "out/patients/p/originals/a"), "AAAA");
  EXPECT_FALSE(fs::exists(dir.path() / "out/patients/p/originals/c"));
}

TEST(BackupDifferentialBase, BadReferencesAreRefusedWithTheirMessages) {
  testing::TempDir dir;
  const fs::path diff = dir.path() / "diff.kdbk";
  const auto restore = [&] {
    OpenedBackup opened = open_backup_at_path(diff, kPassphrase);
    return testing::outcome(
        [&] { restore_backup_to_folder(opened, kPassphrase, diff, dir.path() / "out"); });
  };
  const auto differential = [&](std::optional<std::string> base_file,
                                std::optional<std::string> digest) {
    craft(diff, {{"keldrin.db", "db"}}, true, "differential", [&](HeaderJson& h) {
      h.base_file = base_file;
      h.base_digest = digest;
    });
  };
  differential(std::nullopt, std::nullopt);
  EXPECT_EQ(restore(),
            "ValidationError: This differential backup is missing its base reference and cannot be "
            "restored.");
  for (const std::string bad : {"../full.kdbk", "a/full.kdbk", "c:full.kdbk", "a..b.kdbk"}) {
    differential(bad, std::nullopt);
    EXPECT_EQ(restore(), "ValidationError: This differential backup has an invalid base reference.")
        << bad;
  }
  differential("full.kdbk", std::nullopt);
  EXPECT_EQ(restore(),
            "ValidationError: This differential backup needs its base file in the same folder.");

  // A base that is itself a differential; then a proper base, found by name and, renamed,
  // by its content.
  craft(dir.path() / "full.kdbk", {{"keldrin.db", "base db"}}, true, "differential",
        [](HeaderJson& h) { h.base_file = "older.kdbk"; });
  EXPECT_EQ(
      restore(),
      "ValidationError: The referenced base of this differential backup is not a full backup.");
  craft(dir.path() / "full.kdbk", {{"keldrin.db", "base db"}});
  differential("full.kdbk", hash_whole_file(dir.path() / "full.kdbk"));
  EXPECT_EQ(restore(), "ok");
  EXPECT_EQ(read_file(dir.path() / "out" / "keldrin.db"),
            "db");  // the differential's own database wins
  const std::string digest = hash_whole_file(dir.path() / "full.kdbk");
  {
    const std::string bytes = read_file(dir.path() / "full.kdbk");
    fs::remove(dir.path() / "full.kdbk");
    std::ofstream(dir.path() / "renamed.kdbk", std::ios::binary) << bytes;
  }
  differential("full.kdbk", digest);
  EXPECT_EQ(restore(), "ok");  // found by content under its new name
}

TEST(BackupExtraction, ExtractionFolderIsClearedFirstAndRemovedAfter) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "x.kdbk";
  craft(path, {{"keldrin.db", "db"}, {"patients/p/originals/a", "AAAA"}});
  const fs::path backups = dir.path() / "backups";
  fs::create_directories(backups / std::string(kExtractScratchName) / "stale");
  std::ofstream(backups / std::string(kExtractScratchName) / "stale" / "old.txt")
      << "old plaintext";
  const fs::path scratch = extract_backup_to_scratch(path, kPassphrase, backups);
  EXPECT_FALSE(fs::exists(scratch / "stale"));
  EXPECT_EQ(read_file(scratch / "patients/p/originals/a"), "AAAA");
  remove_extract_scratch(scratch);
  EXPECT_FALSE(fs::exists(scratch));
  // A wrong passphrase fails before any folder is made.
  EXPECT_EQ(testing::outcome([&] { extract_backup_to_scratch(path, "wrong", backups); }),
            "ValidationError: Wrong passphrase \u2014 could not open the backup.");
  EXPECT_FALSE(fs::exists(scratch));
}

}  // namespace
}  // namespace keldrin::storage
