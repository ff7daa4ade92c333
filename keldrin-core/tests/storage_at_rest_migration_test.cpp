#include "keldrin/core/storage/at_rest_migration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/at_rest_evidence.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/temp_files.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const char* const kLogger = "keldrin_core::storage::file_crypto";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void put(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

db::Key32 random_key() {
  std::array<std::uint8_t, 32> raw{};
  util::fill_random(raw);
  return db::Key32(raw);
}

// AES-256-GCM by OpenSSL directly, so the envelopes are checked against their layout and not
// against the code under test. Answers nullopt when the tag does not verify.
std::optional<Bytes> gcm(bool encrypt, const db::Key32& key, const std::uint8_t* nonce,
                         const Bytes& aad, const Bytes& in, std::uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes out(in.size() + 16);
  int len = 0;
  bool ok =
      (encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce)
               : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce)) == 1;
  if (!aad.empty()) {
    ok = ok && (encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                            static_cast<int>(aad.size()))
                        : EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                            static_cast<int>(aad.size()))) == 1;
  }
  if (!in.empty()) {
    ok = ok && (encrypt ? EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(),
                                            static_cast<int>(in.size()))
                        : EVP_DecryptUpdate(ctx.get(), out.data(), &len, in.data(),
                                            static_cast<int>(in.size()))) == 1;
  }
  if (encrypt) {
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + in.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  } else {
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out.data() + in.size(), &len) == 1;
  }
  if (!ok) return std::nullopt;
  out.resize(in.size());
  return out;
}

// The unbound version 1 envelope as older installs wrote it: no associated data.
Bytes legacy_envelope(const db::Key32& key, const Bytes& plain) {
  Bytes file = {'K', 'D', 'E', 'F', 1, 0};
  std::array<std::uint8_t, 12> nonce{};
  util::fill_random(nonce);
  file.insert(file.end(), nonce.begin(), nonce.end());
  std::array<std::uint8_t, 16> tag{};
  const Bytes sealed = *gcm(true, key, nonce.data(), {}, plain, tag.data());
  file.insert(file.end(), sealed.begin(), sealed.end());
  file.insert(file.end(), tag.begin(), tag.end());
  return file;
}

// The plaintext of a version 2 file when it opens bound to `slot`, else nullopt.
std::optional<Bytes> open_bound(const db::Key32& key, const Bytes& file, const std::string& slot) {
  if (file.size() < kOneShotEnvelopeOverhead || file[4] != 2 || file[5] != 0) return std::nullopt;
  Bytes tag(file.end() - 16, file.end());
  const Bytes body(file.begin() + 18, file.end() - 16);
  return gcm(false, key, file.data() + 6, bytes_of(slot), body, tag.data());
}

void age(const fs::path& path, std::chrono::seconds by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

class AtRestMigration : public ::testing::Test {
 protected:
  testing::TempDir dir_{"keldrin-at-rest"};
  fs::path data_ = dir_.path();
  db::Key32 key_ = random_key();
  FileKeySet keys_{key_, std::nullopt, false};

  std::string marker() const {
    return std::string(
        reinterpret_cast<const char*>(get(data_ / "secure/files-at-rest.version").data()),
        get(data_ / "secure/files-at-rest.version").size());
  }
};

// A vault of every kind of stored file: what becomes of each, what the pass counts, and that
// the marker is written once and then short-cuts the next start.
TEST_F(AtRestMigration, SealsPlainAndLegacyFilesAndWritesTheMarker) {
  const std::string patient = "patients/1b4e28ba-2d11-4c58-9c5b-0c7a5f0b6f2d";
  struct File {
    std::string where;
    Bytes plain;
    enum { Plain, Legacy, Bound, Chunked } form;
    std::uint16_t after;  // envelope version afterwards
  };
  const Bytes ten = bytes_of("ten bytes!");
  const std::vector<File> files = {
      {patient + "/scan.jpg", ten, File::Plain, 2},
      {patient + "/empty.txt", {}, File::Plain, 2},
      {patient + "/four", bytes_of("four"), File::Plain, 2},  // shorter than a header
      {"library/deep/a/b/doc.pdf", bytes_of("legacy document"), File::Legacy, 2},
      {"templates/letter.docx", bytes_of("already bound"), File::Bound, 2},
      {patient + "/video.mp4", bytes_of("chunked video"), File::Chunked, 3},
      {"backups/2026-01-05_0300/patients/p1/old.png", bytes_of("backup copy"), File::Plain, 2},
  };
  for (const File& f : files) {
    const fs::path path = data_ / f.where;
    fs::create_directories(path.parent_path());
    switch (f.form) {
      case File::Plain:
        put(path, f.plain);
        break;
      case File::Legacy:
        put(path, legacy_envelope(key_, f.plain));
        break;
      case File::Bound:
        put(path, seal_one_shot_envelope(keys_, f.plain, clinic_relative_path(path)));
        break;
      case File::Chunked: {
        std::size_t position = 0;
        encrypt_and_commit_bytes(path, f.plain, position, keys_, kMinChunkSize);
        break;
      }
    }
  }
  // Work folders of restores and verifications are never touched, nor what a link points to.
  const fs::path scratch = data_ / "backups/__kdbk_verify_17/patients/p2/plain.txt";
  put(scratch, bytes_of("scratch stays as it is"));
  const fs::path outside = dir_.path() / "outside/plain.txt";
  put(outside, bytes_of("not under a root"));
  fs::create_directory_symlink(dir_.path() / "outside", data_ / "library/linked");
  // An abandoned temporary sibling goes; one a live writer may still own stays.
  const fs::path stale = data_ / patient / "scan.jpg.enc-tmp-00112233aabbccdd";
  const fs::path young = data_ / patient / "scan.jpg.enc-tmp-99887766aabbccdd";
  put(stale, bytes_of("half"));
  put(young, bytes_of("in progress"));
  age(stale, kStaleTempAge + std::chrono::seconds(5));
  age(young, kStaleTempAge - std::chrono::seconds(30));

  testing::LogCapture log({kLogger});
  std::vector<std::uint64_t> progress;
  const AtRestReport report =
      run_files_at_rest_check(data_, keys_, [&](std::uint64_t n) { progress.push_back(n); });

  EXPECT_TRUE(report.failures.empty()) << report.failures.front();
  EXPECT_EQ(report.visited, files.size());
  EXPECT_EQ(report.encrypted, 4u);
  EXPECT_EQ(report.upgraded, 1u);
  EXPECT_EQ(report.already_bound, 2u);
  EXPECT_EQ(report.removed_temp_files, 1u);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(progress.front(), 1u);
  EXPECT_EQ(progress.back(), 5u);
  for (const File& f : files) {
    const fs::path path = data_ / f.where;
    const Bytes stored = get(path);
    ASSERT_GE(stored.size(), 6u) << f.where;
    EXPECT_EQ(detect_envelope_version_in(stored), f.after) << f.where;
    if (f.after != 2) continue;
    EXPECT_EQ(open_bound(key_, stored, clinic_relative_path(path)), f.plain) << f.where;
    // Every file still reads back as its document under a strict key set.
    const FileKeySet strict{key_, std::nullopt, true};
    EXPECT_EQ(decode_stored_bytes(stored, &strict, path), f.plain) << f.where;
  }
  EXPECT_EQ(get(scratch), bytes_of("scratch stays as it is"));
  EXPECT_EQ(get(outside), bytes_of("not under a root"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(get(young), bytes_of("in progress"));
  EXPECT_EQ(marker(), "2");
  EXPECT_FALSE(fs::exists(data_ / "secure/files-at-rest.version.tmp"));
  EXPECT_EQ(log.matching("encrypting now").size(), 1u);
  // Paths (patient ids) never reach the log.
  EXPECT_EQ(log.all_text().find("1b4e28ba"), std::string::npos);

  // The next start-up reads the marker and nothing else: a new plain file is not touched.
  const fs::path later = data_ / patient / "later.txt";
  put(later, bytes_of("written later"));
  testing::LogCapture again({kLogger});
  const AtRestReport skipped = run_files_at_rest_check(data_, keys_);
  EXPECT_EQ(skipped.visited, 0u);
  EXPECT_FALSE(skipped.complete);
  EXPECT_EQ(again.matching("file at-rest check skipped").size(), 1u);
  EXPECT_EQ(get(later), bytes_of("written later"));
}

TEST_F(AtRestMigration, AllEnvelopedNeedsNoLockAndWritesTheMarker) {
  const fs::path path = data_ / "patients/p/a.bin";
  fs::create_directories(path.parent_path());
  put(path, seal_one_shot_envelope(keys_, bytes_of("x"), clinic_relative_path(path)));
  testing::LogCapture log({kLogger});
  const AtRestReport report = run_files_at_rest_check(data_, keys_);
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(report.already_bound, 1u);
  EXPECT_EQ(log.matching("all already encrypted").size(), 1u);
  EXPECT_FALSE(fs::exists(data_ / "secure/.files-migrating-lock"));
  EXPECT_EQ(marker(), "2");
}

TEST_F(AtRestMigration, NothingToWalkGivesAnEmptyReportAndNoMarker) {
  testing::LogCapture log({kLogger});
  const AtRestReport report = run_files_at_rest_check(data_, keys_);
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.visited, 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(data_ / "secure/files-at-rest.version"));
}

// Another process holds the migration lock: this one tries, gives up, changes nothing.
TEST_F(AtRestMigration, SecondProcessGivesUpAfterItsTries) {
  const fs::path plain = data_ / "patients/p/a.txt";
  put(plain, bytes_of("plain"));
  fs::create_directories(data_ / "secure");
  const fs::path lock_path = data_ / "secure/.files-migrating-lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  AtRestMigrationOptions options;
  options.lock_attempts = 3;
  options.lock_pause = std::chrono::milliseconds(20);
  testing::LogCapture log({kLogger});
  const auto started = std::chrono::steady_clock::now();
  const AtRestReport report = migrate_files_at_rest(data_, keys_, {}, options);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.visited, 0u);
  EXPECT_GE(waited, std::chrono::milliseconds(60));
  EXPECT_EQ(log.matching("another process holds the migration lock").size(), 1u);
  EXPECT_EQ(get(plain), bytes_of("plain"));

  // The holder is gone: the lock is free again and the work gets done.
  const AtRestReport done = migrate_files_at_rest(data_, keys_, {}, options);
  EXPECT_EQ(done.encrypted, 1u);
  EXPECT_TRUE(done.complete);
}

// A marker needs the whole picture: no failure, no new backup met mid-pass, no generation change.
TEST_F(AtRestMigration, MarkerWithheldWhenThePassCannotProveCompletion) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> during;  // runs at the first converted file
    bool complete;
  };
  const std::vector<Case> cases = {
      {"generation changed",
       [](const fs::path& d) { put(d / "secure/files-at-rest.gen", bytes_of("8")); }, true},
      {"backup appeared",
       [](const fs::path& d) { fs::create_directories(d / "backups/2026-02-01/library"); }, false},
      {"work folder appeared",
       [](const fs::path& d) {
         fs::create_directories(d / "backups/__kdbk_extract_tmp__/library");
       },
       true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    put(dir / "secure/files-at-rest.gen", bytes_of("7"));
    put(dir / "patients/p/a.txt", bytes_of("plain"));
    const AtRestReport report = run_files_at_rest_check(dir.path(), keys_, [&](std::uint64_t n) {
      if (n == 1) c.during(dir.path());
    });
    EXPECT_EQ(report.encrypted, 1u) << c.name;
    EXPECT_EQ(report.complete, c.complete) << c.name;
    const bool marker_expected = c.name == "work folder appeared";
    EXPECT_EQ(fs::exists(dir / "secure/files-at-rest.version"), marker_expected) << c.name;
  }
}

// A root that cannot be listed ends the pass with an error: the pass cannot prove it covered
// everything, so no marker, and the files it did see are still readable.
TEST_F(AtRestMigration, UnlistableRootFailsThePassWithoutMarker) {
  put(data_ / "library/a.txt", bytes_of("plain"));
  put(data_ / "templates", bytes_of("a file where a folder belongs"));
  try {
    run_files_at_rest_check(data_, keys_);
    ADD_FAILURE() << "the pass succeeded";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_TRUE(error.message().starts_with("read directory <redacted>: ")) << error.message();
  }
  EXPECT_FALSE(fs::exists(data_ / "secure/files-at-rest.version"));
  const FileKeySet lenient{key_, std::nullopt, false};
  EXPECT_EQ(decode_stored_bytes(get(data_ / "library/a.txt"), &lenient, data_ / "library/a.txt"),
            bytes_of("plain"));
}

TEST(AtRestGeneration, Parsing) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t value;
  };
  const std::vector<Case> cases = {
      {"7", 7},
      {"+7", 7},
      {" 7 \n", 7},
      {"7a", 0},
      {"", 0},
      {"+", 0},
      {"-7", 0},
      {"++7", 0},
      {"7 7", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    if (c.text) put(dir / "secure/files-at-rest.gen", bytes_of(*c.text));
    EXPECT_EQ(read_at_rest_generation(dir.path()), c.value) << c.text.value_or("(missing)");
  }
}

// Large plain files: refused with the start-up options (never read whole), streamed into the
// chunked envelope where a root allows it, refused with the corruption text under a strict key
// set. The same outcome with one worker and with four.
TEST_F(AtRestMigration, LargePlainFilesFollowTheRootsStreamingRule) {
  constexpr std::uint64_t kThreshold = 200'000;
  Bytes big(kThreshold + 3);
  util::fill_random(big);
  struct Case {
    std::string name;
    bool stream_library;
    bool strict;
    std::string failure;  // empty: converted
  };
  const std::vector<Case> cases = {
      {"refused", false, false,
       "Cryptography error: a stored file above the streaming threshold lacks the encryption "
       "envelope — refusing "
       "the legacy plaintext passthrough. Restore this file from a backup."},
      {"streamed", true, false, ""},
      {"strict", true, true,
       "Cryptography error: stored file lacks the encryption envelope on an install whose at-rest "
       "migration is "
       "complete — likely on-disk corruption (failing drive?). Refusing to serve the raw bytes as "
       "a document; "
       "restore this file from a backup."},
  };
  for (unsigned workers : {1u, 4u}) {
    for (const Case& c : cases) {
      testing::TempDir dir;
      const fs::path path = dir / "library/big.bin";
      put(path, big);
      // A version 1 file above the threshold is still read whole and upgraded.
      const fs::path legacy = dir / "library/legacy.bin";
      put(legacy, legacy_envelope(key_, big));
      AtRestMigrationOptions options;
      options.streaming_threshold = kThreshold;
      options.parallel_file_limit = 1000;
      options.workers = workers;
      options.stream_large_plaintext = true;
      options.stream_roots = {false, c.stream_library, false};
      const FileKeySet keys{key_, std::nullopt, c.strict};
      const AtRestReport report = migrate_files_at_rest(dir.path(), keys, {}, options);
      const std::string label = c.name + " workers=" + std::to_string(workers);
      EXPECT_EQ(report.upgraded, 1u) << label;
      EXPECT_EQ(open_bound(key_, get(legacy), "legacy.bin"), big) << label;
      if (c.failure.empty()) {
        EXPECT_TRUE(report.failures.empty()) << label;
        EXPECT_EQ(report.encrypted, 1u) << label;
        const Bytes stored = get(path);
        EXPECT_EQ(detect_envelope_version_in(stored), 3) << label;
        VectorSink plain;
        copy_stored_plaintext(path, &keys, plain);
        EXPECT_EQ(plain.data, big) << label;
      } else {
        ASSERT_EQ(report.failures.size(), 1u) << label;
        EXPECT_EQ(report.failures[0], "migrate file " + path.string() + ": " + c.failure) << label;
        EXPECT_EQ(report.encrypted, 0u) << label;
        EXPECT_EQ(get(path), big) << label;  // untouched
      }
      EXPECT_TRUE(report.complete) << label;
    }
  }
}

// Many files spread over folders: the parallel pass counts and converts exactly as the
// sequential walk does, including files deferred to its sequential tail.
TEST_F(AtRestMigration, ParallelPassMatchesTheSequentialWalk) {
  for (unsigned workers : {0u, 1u, 4u}) {
    testing::TempDir dir;
    std::vector<std::pair<fs::path, Bytes>> written;
    for (int i = 0; i < 60; ++i) {
      const fs::path path = dir / ("patients/p" + std::to_string(i % 7) + "/sub" +
                                   std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin");
      Bytes plain(static_cast<std::size_t>(i) * 97);
      util::fill_random(plain);
      put(path, i % 5 == 0 ? legacy_envelope(key_, plain) : plain);
      written.emplace_back(path, plain);
    }
    AtRestMigrationOptions options;
    options.workers = workers;
    options.parallel_file_limit = 3000;  // the larger files wait for the tail
    std::vector<std::uint64_t> calls;
    const AtRestReport report = migrate_files_at_rest(
        dir.path(), keys_, [&](std::uint64_t n) { calls.push_back(n); }, options);
    const std::string label = "workers=" + std::to_string(workers);
    EXPECT_TRUE(report.failures.empty()) << label;
    EXPECT_EQ(report.visited, 60u) << label;
    EXPECT_EQ(report.upgraded, 12u) << label;
    EXPECT_EQ(report.encrypted, 48u) << label;
    EXPECT_TRUE(report.complete) << label;
    EXPECT_EQ(calls, (std::vector<std::uint64_t>{1, 50, 60})) << label;
    for (const auto& [path, plain] : written) {
      EXPECT_EQ(open_bound(key_, get(path), clinic_relative_path(path)), plain)
          << label << " " << path;
    }
  }
}

TEST_F(AtRestMigration, StoredFileActions) {
  const fs::path path = data_ / "patients/p/x.bin";
  put(path, bytes_of("abc"));
  AtRestReport report;
  EXPECT_EQ(migrate_stored_file(path, StoredFileAction::Record, "Permission denied", keys_, report,
                                1000, false)
                .failed,
            1);
  EXPECT_EQ(report.failures.back(), "classify file " + path.string() + ": Permission denied");
  EXPECT_EQ(
      migrate_stored_file(path, StoredFileAction::Leave, "", keys_, report, 1000, false).converted,
      0);
  EXPECT_EQ(report.already_bound, 1u);
  EXPECT_EQ(get(path), bytes_of("abc"));
  // A file that gained a current envelope after its version was read is left as it is.
  const Bytes bound = seal_one_shot_envelope(keys_, bytes_of("abc"), "p/x.bin");
  put(path, bound);
  const StoredFileOutcome late =
      migrate_stored_file(path, StoredFileAction::Convert, "", keys_, report, 1000, false);
  EXPECT_EQ(late.converted, 0);
  EXPECT_EQ(late.failed, 0);
  EXPECT_EQ(get(path), bound);
  // A missing file is a read failure, with the store's wording.
  const StoredFileOutcome gone = migrate_stored_file(
      data_ / "patients/p/gone", StoredFileAction::Convert, "", keys_, report, 1000, false);
  EXPECT_EQ(gone.failed, 1);
  EXPECT_EQ(
      report.failures.back().rfind(
          "migrate file " + (data_ / "patients/p/gone").string() + ": IO error: read file ", 0),
      0u)
      << report.failures.back();
  EXPECT_EQ(report.visited, 4u);
  EXPECT_EQ(report.encrypted + report.upgraded, 0u);
}

}  // namespace
}  // namespace keldrin::storage
