#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/bulk_export.hpp"
#include "keldrin/core/storage/encrypted_write.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/export_container.hpp"
#include "keldrin/core/storage/response_stream.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/verified_blob.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/util/random.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::outcome;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

FileKeySet random_keys() {
  std::array<std::uint8_t, 32> bytes{};
  util::fill_random(bytes);
  FileKeySet keys;
  keys.current = db::Key32(bytes);
  return keys;
}

// n bytes of a repeating random block, produced on the fly.
class PatternSource final : public ByteSource {
 public:
  PatternSource(const Bytes& block, std::uint64_t n) : block_(block), left_(n) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    std::size_t placed = 0;
    while (placed < out.size() && left_ > 0) {
      const std::size_t at = static_cast<std::size_t>(pos_ % block_.size());
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({out.size() - placed, block_.size() - at, left_}));
      std::memcpy(out.data() + placed, block_.data() + at, n);
      placed += n;
      pos_ += n;
      left_ -= n;
    }
    return placed;
  }

 private:
  const Bytes& block_;
  std::uint64_t left_;
  std::uint64_t pos_ = 0;
};

std::string pattern_digest(const Bytes& block, std::uint64_t n) {
  PatternSource source(block, n);
  Sha256Sink digest;
  hash_exact_payload(source, digest, n);
  return digest.finish_hex();
}

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.path() / "data" / "patients" / "p-1";
    fs::create_directories(folder_);
  }
  testing::TempDir dir_;
  fs::path folder_;
  FileKeySet keys_ = random_keys();
};

TEST_F(Streams, VerifiedImportChoosesItsPathBySize) {
  const Bytes block = util::random_bytes(1 << 20);
  struct Case {
    std::uint64_t size;
    const FileKeySet* keys;
    std::uint16_t version;
  };
  const std::vector<Case> cases = {
      {268'435'455, &keys_, 2}, {268'435'456, &keys_, 3}, {0, &keys_, 2},
      {0, nullptr, 0},          {5'000, nullptr, 0},
  };
  for (const Case& c : cases) {
    const fs::path destination = folder_ / "blob.bin";
    PatternSource source(block, c.size);
    store_verified_blob(destination, source, c.size, pattern_digest(block, c.size), c.keys);
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"blob.bin"}) << c.size;
    if (c.keys == nullptr) {
      EXPECT_EQ(fs::file_size(destination), c.size);
    } else {
      EXPECT_EQ(detect_envelope_version(destination), c.version) << c.size;
    }
    if (c.version == 3) {
      // 64 full chunks of 4 MiB and no empty final chunk.
      EXPECT_EQ(fs::file_size(destination), 17 + c.size + 64 * 16);
    }
    Sha256Sink digest;
    EXPECT_EQ(digest_stored_plaintext(destination, c.keys, digest), c.size);
    EXPECT_EQ(digest.finish_hex(), pattern_digest(block, c.size)) << c.size;
    fs::remove(destination);
  }
}

TEST_F(Streams, VerifiedImportRefusalsLeaveNothingBehind) {
  const Bytes block = util::random_bytes(1 << 20);
  const std::string changed =
      "ValidationError: the file changed while it was being imported, so nothing was stored";
  struct Case {
    std::string what;
    std::uint64_t declared;
    std::uint64_t delivered;
    std::string digest;
    const FileKeySet* keys;
    std::string outcome;
  };
  const std::string right = pattern_digest(block, 1000);
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::uint64_t big = 268'435'456;
  const std::vector<Case> cases = {
      {"wrong digest", 1000, 1000, pattern_digest(block, 999), &keys_, changed},
      {"upper-case digest", 1000, 1000, upper, &keys_, changed},
      {"one byte longer", 1000, 1001, right, &keys_, changed},
      {"one byte short", 1000, 999, right, nullptr, changed},
      {"streamed: wrong digest", big, big, right, &keys_,
       "IoError: read source file: the file changed while it was being imported, so nothing was "
       "stored"},
      {"streamed: one byte longer", big, big + 1, pattern_digest(block, big), &keys_,
       "IoError: the source file changed while it was being imported, so nothing was stored. Make "
       "sure it is not "
       "being written to, then try again."},
      {"streamed: ends early", big, big - 5'000'000, pattern_digest(block, big), &keys_,
       "IoError: the source file changed while it was being imported, so nothing was stored. Make "
       "sure it is not "
       "being written to, then try again."},
  };
  for (const Case& c : cases) {
    PatternSource source(block, c.delivered);
    EXPECT_EQ(outcome([&] {
                store_verified_blob(folder_ / "blob.bin", source, c.declared, c.digest, c.keys);
              }),
              c.outcome)
        << c.what;
    EXPECT_TRUE(names_in(folder_).empty()) << c.what;
  }
}

TEST_F(Streams, AsyncWriteStoresWholeOrNothing) {
  const Bytes content = util::random_bytes(5'000);
  const fs::path destination = folder_ / "bg.png";
  write_encrypted_file(destination, content, nullptr).get();
  EXPECT_EQ(read_file(destination), content);
  write_encrypted_file(destination, content, &keys_).get();
  const Bytes first = read_file(destination);
  EXPECT_EQ(first.size(), content.size() + 34);
  EXPECT_EQ(read_stored_file(destination, &keys_), content);
  write_encrypted_file(destination, content, &keys_).get();
  EXPECT_NE(read_file(destination), first);  // fresh nonce each time
  write_encrypted_file(folder_ / "empty.png", Bytes{}, &keys_).get();
  EXPECT_EQ(fs::file_size(folder_ / "empty.png"), 34u);

  EXPECT_EQ(
      outcome([&] { write_encrypted_file(folder_ / "absent" / "x.png", content, &keys_).get(); }),
      "IoError: write file <redacted>: No such file or directory (os error 2)");
  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 11);
    EXPECT_EQ(outcome([&] { write_encrypted_file(destination, Bytes{1}, &keys_).get(); }),
              "IoError: commit file <redacted>: Device or resource busy (os error 16)");
  }
  EXPECT_EQ(read_stored_file(destination, &keys_), content);
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"bg.png", "empty.png"}));

  // The rename retries (here ten of them, about 200 ms of pauses) run on the worker: the
  // caller's thread gets its future back before they are over.
  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 10);
    std::future<void> pending = write_encrypted_file(destination, Bytes{7}, &keys_);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    pending.get();
  }
  EXPECT_EQ(read_stored_file(destination, &keys_), Bytes{7});
}

TEST_F(Streams, ExportContainerLayoutAndDigests) {
  const Bytes a = util::random_bytes(200'000);
  const Bytes b;  // an empty blob
  std::size_t position = 0;
  encrypt_and_commit_bytes(folder_ / "a.bin", a, position, keys_, 65'536);
  write_stored_file_bytes(folder_ / "b.bin", b, &keys_);
  const fs::path staging = dir_.path() / "section.tmp";

  auto section =
      begin_blob_section(std::make_unique<FileSink>(staging, FileSink::Mode::CreateNew), 2);
  const BlobDigest da = write_export_blob(section, a.size(), {folder_ / "a.bin", a.size()}, &keys_);
  const BlobDigest db = write_export_blob(section, 0, {folder_ / "b.bin", 0}, &keys_);
  EXPECT_EQ(outcome([&] {
              write_export_blob(section, 0, {folder_ / "b.bin", 0}, &keys_);
            }),
            "ValidationError: more files were written to the export than it declared");
  EXPECT_EQ(da.sha256, sha256_hex(a));
  EXPECT_EQ(db.sha256, sha256_hex(Bytes{}));
  FinishedSection done = finish_blob_section(std::move(section));
  dynamic_cast<FileSink&>(*done.writer).flush_and_close();
  const Bytes staged = read_file(staging);
  ASSERT_EQ(staged.size(), 4 + (4 + a.size()) + 4);
  EXPECT_EQ(done.length, staged.size());
  EXPECT_EQ(done.sha256, sha256_hex(staged));
  EXPECT_EQ(Bytes(staged.begin(), staged.begin() + 8), (Bytes{2, 0, 0, 0, 0x40, 0x0d, 0x03, 0}));

  const std::string manifest = "{\"files\":2}";
  const std::array<std::uint8_t, 6> signature = {'K', 'D', 'P', 'X', 1, 0};
  VectorSink container;
  SpanSource staged_source(staged);
  EXPECT_EQ(write_bundle_container(
                container, signature,
                std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()),
                staged_source, staged.size()),
            10 + manifest.size() + staged.size());
  ASSERT_EQ(container.data.size(), 10 + manifest.size() + staged.size());
  EXPECT_EQ(Bytes(container.data.begin(), container.data.begin() + 10),
            (Bytes{'K', 'D', 'P', 'X', 1, 0, static_cast<std::uint8_t>(manifest.size()), 0, 0, 0}));
  EXPECT_EQ(Bytes(container.data.end() - static_cast<std::ptrdiff_t>(staged.size()),
                  container.data.end()),
            staged);
}

TEST_F(Streams, ExportContainerRefusals) {
  const Bytes plain = util::random_bytes(1000);
  put_bytes(folder_ / "plain.bin", plain);
  struct Case {
    std::string what;
    std::function<void()> run;
    std::string outcome;
  };
  auto section_of = [](std::uint64_t n) {
    return begin_blob_section(std::make_unique<VectorSink>(), n);
  };
  const std::vector<Case> cases = {
      {"100,001 blobs", [&] { section_of(100'001); },
       "ValidationError: too many files to export (100001, max 100000)"},
      {"100,000 blobs", [&] { section_of(100'000); }, "ok"},
      {"blob past the u32 length",
       [&] {
         auto s = section_of(1);
         write_export_blob(s, 4'294'967'296, {folder_ / "plain.bin", 4'294'967'296}, nullptr);
       },
       "ValidationError: a file is too large for this export format (4294967296 bytes, max "
       "4294967295)"},
      {"file grew past its length",
       [&] {
         auto s = section_of(1);
         write_export_blob(s, 999, {folder_ / "plain.bin", 999}, nullptr);
       },
       "IoError: write payload: a file grew while it was being exported"},
      {"recorded size differs",
       [&] {
         auto s = section_of(1);
         write_export_blob(s, 1000, {folder_ / "plain.bin", 1200}, nullptr);
       },
       "ValidationError: a document changed while it was being exported"},
      {"count short at the end",
       [&] {
         auto s = section_of(2);
         write_export_blob(s, 1000, {folder_ / "plain.bin", 1000}, nullptr);
         finish_blob_section(std::move(s));
       },
       "ValidationError: the export declared 2 files but wrote 1"},
      {"empty manifest", [&] { check_export_manifest_size({}); },
       "ValidationError: the export manifest is empty"},
      {"manifest of 8 MiB + 1",
       [&] {
         Bytes m(8'388'609, 'x');
         check_export_manifest_size(m);
       },
       "ValidationError: the export manifest is too large (8388609 bytes)"},
      {"manifest of 8 MiB",
       [&] {
         Bytes m(8'388'608, 'x');
         check_export_manifest_size(m);
       },
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.run), c.outcome) << c.what;
}

TEST_F(Streams, ResponsePiecesAreBoundedAndStopWhenTheClientGoes) {
  const Bytes plain = util::random_bytes(10 * 1024 * 1024);
  put_bytes(folder_ / "video.mp4", plain);
  auto channel = std::make_shared<PieceChannel>(1);
  std::vector<std::size_t> sizes;
  Bytes received;
  std::thread reader([&] {
    while (auto piece = channel->receive()) {
      sizes.push_back((*piece)->size());
      received.insert(received.end(), (*piece)->begin(), (*piece)->end());
    }
  });
  ResponseBodySink sink(channel);
  EXPECT_EQ(copy_stored_plaintext(folder_ / "video.mp4", nullptr, sink), plain.size());
  sink.flush_response_piece();
  sink.flush_response_piece();  // an empty buffer sends nothing
  channel->close_sender();
  reader.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4'194'304, 4'194'304, 2'097'152}));
  EXPECT_EQ(received, plain);

  auto gone = std::make_shared<PieceChannel>(1);
  gone->close_receiver();
  ResponseBodySink cut(gone);
  EXPECT_EQ(outcome([&] { copy_stored_plaintext(folder_ / "video.mp4", nullptr, cut); }),
            "IoError: write payload: the client stopped reading");
}

TEST(PieceChannelTest, SendWithinWaitsForRoomAtMostItsTime) {
  using Outcome = PieceChannel::SendOutcome;
  using namespace std::chrono_literals;
  const auto piece = std::make_shared<const std::vector<std::uint8_t>>(3, 7);
  PieceChannel channel(1);
  EXPECT_EQ(channel.send_within(piece, 0ms), Outcome::sent) << "room: no wait";
  EXPECT_EQ(channel.send_within(piece, 50ms), Outcome::timed_out) << "full and nobody reads";
  // A reader that takes the waiting piece in time makes room.
  std::thread reader([&] {
    std::this_thread::sleep_for(100ms);
    channel.receive();
  });
  EXPECT_EQ(channel.send_within(piece, std::chrono::milliseconds::max()), Outcome::sent);
  reader.join();
  channel.close_sender();
  ASSERT_TRUE(channel.receive()) << "the timed-out piece was not queued: one remains";
  EXPECT_FALSE(channel.receive());
  PieceChannel gone(1);
  gone.close_receiver();
  EXPECT_EQ(gone.send_within(piece, 10s), Outcome::receiver_gone) << "no wait for a gone reader";
}

TEST_F(Streams, ExportOfOneDocument) {
  const Bytes plain = util::random_bytes(70'000);
  std::size_t position = 0;
  encrypt_and_commit_bytes(folder_ / "scan.bin", plain, position, keys_, 65'536);
  const fs::path out = dir_.path() / "export";
  fs::create_directories(out);

  export_stored_document_file(folder_ / "scan.bin", &keys_, out / "Scan.png", plain.size());
  EXPECT_EQ(read_file(out / "Scan.png"), plain);
  EXPECT_EQ(outcome([&] {
              export_stored_document_file(folder_ / "scan.bin", &keys_, out / "Scan.png",
                                          plain.size());
            }),
            "IoError: publish export file: File exists (os error 17)");
  EXPECT_EQ(read_file(out / "Scan.png"), plain);
  EXPECT_EQ(outcome([&] {
              export_stored_document_file(folder_ / "scan.bin", &keys_, out / "b.png",
                                          plain.size() + 1);
            }),
            "ValidationError: a document changed while it was being exported");
  // Without the key the envelope is refused, never exported as ciphertext.
  EXPECT_EQ(outcome([&] {
              export_stored_document_file(folder_ / "scan.bin", nullptr, out / "c.png",
                                          plain.size());
            }),
            "CryptoError: Decryption failed -- wrong key or corrupted data");
  EXPECT_EQ(names_in(out), std::vector<std::string>{"Scan.png"});

  struct Limit {
    std::optional<std::string> fs;
    std::uint64_t size;
    std::string outcome;
  };
  const auto refusal = [](int mb) {
    return "ValidationError: the destination drive cannot hold a file this large (its file system "
           "limits one file "
           "to " +
           std::to_string(mb) +
           " MB). Choose a drive formatted as NTFS or exFAT, or export a smaller selection.";
  };
  const std::vector<Limit> limits = {
      {"FAT32", 4'294'967'295, "ok"},
      {"FAT32", 4'294'967'296, refusal(4095)},
      {" fat16 ", 2'147'483'648, refusal(2047)},
      {"FAT", 2'147'483'647, "ok"},
      {"NTFS", 1ull << 40, "ok"},
      {"VFAT", 1ull << 40, "ok"},
      {"FAT 32", 1ull << 40, "ok"},
      {std::nullopt, 1ull << 40, "ok"},
  };
  for (const Limit& l : limits) {
    EXPECT_EQ(outcome([&] { check_file_size_for_file_system(l.fs, l.size); }), l.outcome)
        << l.fs.value_or("none");
  }
  EXPECT_EQ(outcome([&] {
              export_stored_document_file(folder_ / "scan.bin", &keys_, out / "d.png",
                                          4'294'967'296, std::optional<std::string>("FAT32"));
            }),
            refusal(4095));
  EXPECT_EQ(names_in(out), std::vector<std::string>{"Scan.png"});
  EXPECT_TRUE(std::regex_match(export_temp_path(out / "").filename().string(),
                               std::regex(R"(\.document\.export-tmp-[0-9a-f-]{36})")));
}

TEST_F(Streams, LockWaitsThenReportsBusy) {
  const fs::path folder = dir_.path() / "new" / "lockdir";
  auto first =
      acquire_instance_lock(folder, std::chrono::milliseconds(20), std::chrono::milliseconds(100));
  ASSERT_EQ(first.kind, LockOutcome::Kind::Acquired);
  const auto start = std::chrono::steady_clock::now();
  auto second =
      acquire_instance_lock(folder, std::chrono::milliseconds(20), std::chrono::milliseconds(100));
  EXPECT_EQ(second.kind, LockOutcome::Kind::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(lock_error_display(second), "another instance already holds the lock");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.lock.reset();
  });
  auto third =
      acquire_instance_lock(folder, std::chrono::milliseconds(10), std::chrono::milliseconds(2000));
  release.join();
  EXPECT_EQ(third.kind, LockOutcome::Kind::Acquired);
}

TEST_F(Streams, FreeSpaceRuleForUploads) {
  struct Case {
    std::uint64_t upload;
    std::optional<std::uint64_t> free;
    bool refused;
  };
  const std::uint64_t reserve = 2'147'483'648;
  const std::vector<Case> cases = {
      {0, reserve - 1, true},        {0, reserve, false},
      {100, reserve + 199, true},    {100, reserve + 200, false},
      {1ull << 63, ~0ull - 1, true}, {1000, std::nullopt, false},  // unknown free space passes
  };
  for (const Case& c : cases) {
    const auto refusal = ensure_disk_space_for_upload(dir_.path(), c.upload,
                                                      [&](const fs::path&) { return c.free; });
    EXPECT_EQ(refusal.has_value(), c.refused) << c.upload;
    if (refusal) {
      EXPECT_EQ(
          *refusal,
          "not enough free space to store it; free up space on the clinic host and try again");
    }
  }
  EXPECT_EQ(is_same_volume(dir_.path(), dir_.path() / "not" / "yet"), SameVolume::Same);
  EXPECT_EQ(volume_root_of(dir_.path() / "missing"), volume_root_of(dir_.path()));
  EXPECT_EQ(is_same_volume("/proc", dir_.path()), SameVolume::Different);
}

}  // namespace
}  // namespace keldrin::storage
