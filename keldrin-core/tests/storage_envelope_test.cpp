#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/util/random.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing::outcome;

const std::string kCorrupt = "CryptoError: Decryption failed -- wrong key or corrupted data";

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

db::Key32 random_key() {
  std::array<std::uint8_t, db::Key32::kSize> bytes{};
  util::fill_random(bytes);
  return db::Key32(bytes);
}

FileKeySet keys_of(const db::Key32& current, std::optional<db::Key32> previous = std::nullopt) {
  FileKeySet keys;
  keys.current = current;
  keys.previous = std::move(previous);
  return keys;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// AES-256-GCM by OpenSSL directly, so that the layout is checked against the published format
// rather than against the code under test.
Bytes gcm(bool encrypt, const db::Key32& key, const std::array<std::uint8_t, 12>& nonce,
          const Bytes& aad, const Bytes& in, std::array<std::uint8_t, 16>& tag,
          bool* ok = nullptr) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes out(in.size() + 16);
  int len = 0;
  int total = 0;
  bool good =
      (encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
               : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                    nonce.data())) == 1;
  if (!aad.empty()) {
    good = good && (encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                                static_cast<int>(aad.size()))
                            : EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(),
                                                static_cast<int>(aad.size()))) == 1;
  }
  if (!in.empty()) {
    good = good && (encrypt ? EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(),
                                                static_cast<int>(in.size()))
                            : EVP_DecryptUpdate(ctx.get(), out.data(), &len, in.data(),
                                                static_cast<int>(in.size()))) == 1;
    total = len;
  }
  if (encrypt) {
    good = good && EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
  } else {
    good = good && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) == 1;
  }
  if (ok) *ok = good;
  out.resize(in.size());
  return out;
}

void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes aad_of(std::uint32_t chunk, bool final, std::uint64_t total, const std::string& context) {
  const std::string label = final ? "KDEFv3-final" : "KDEFv3";
  Bytes aad(label.begin(), label.end());
  le32(aad, chunk);
  if (final) le64(aad, total);
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

std::array<std::uint8_t, 12> nonce_of(const Bytes& prefix, std::uint32_t i, bool final) {
  std::array<std::uint8_t, 12> nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  nonce[7] = static_cast<std::uint8_t>(i >> 24);
  nonce[8] = static_cast<std::uint8_t>(i >> 16);
  nonce[9] = static_cast<std::uint8_t>(i >> 8);
  nonce[10] = static_cast<std::uint8_t>(i);
  nonce[11] = final ? 1 : 0;
  return nonce;
}

// A version 3 file built from the published layout; chunk i is sealed under key_of(i).
Bytes build_v3(const Bytes& plain, std::uint32_t chunk, const std::string& context,
               const std::function<const db::Key32&(std::size_t)>& key_of) {
  Bytes prefix = util::random_bytes(7);
  Bytes file = {'K', 'D', 'E', 'F', 3, 0};
  le32(file, chunk);
  file.insert(file.end(), prefix.begin(), prefix.end());
  const std::size_t count = plain.empty() ? 1 : (plain.size() + chunk - 1) / chunk;
  for (std::size_t i = 0; i < count; ++i) {
    const bool final = i + 1 == count;
    const Bytes piece(
        plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), i * chunk)),
        plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), (i + 1) * chunk)));
    std::array<std::uint8_t, 16> tag{};
    const Bytes sealed =
        gcm(true, key_of(i), nonce_of(prefix, static_cast<std::uint32_t>(i), final),
            aad_of(chunk, final, plain.size(), context), piece, tag);
    file.insert(file.end(), sealed.begin(), sealed.end());
    file.insert(file.end(), tag.begin(), tag.end());
  }
  return file;
}

// Reads a version 3 file by the published layout: nullopt when any chunk fails.
std::optional<Bytes> open_v3(const db::Key32& key, const Bytes& file, const std::string& context) {
  if (file.size() < 33) return std::nullopt;
  const std::uint32_t chunk =
      file[6] | file[7] << 8 | file[8] << 16 | static_cast<std::uint32_t>(file[9]) << 24;
  const Bytes prefix(file.begin() + 10, file.begin() + 17);
  const std::size_t body = file.size() - 17;
  const std::size_t stored = chunk + 16;
  const std::size_t count = (body + stored - 1) / stored;
  const std::size_t plain_len = body - 16 * count;
  Bytes plain;
  for (std::size_t i = 0; i < count; ++i) {
    const bool final = i + 1 == count;
    const std::size_t at = 17 + i * stored;
    const std::size_t n = std::min(stored, file.size() - at);
    Bytes ct(file.begin() + static_cast<std::ptrdiff_t>(at),
             file.begin() + static_cast<std::ptrdiff_t>(at + n - 16));
    std::array<std::uint8_t, 16> tag{};
    std::copy(file.begin() + static_cast<std::ptrdiff_t>(at + n - 16),
              file.begin() + static_cast<std::ptrdiff_t>(at + n), tag.begin());
    bool ok = false;
    const Bytes piece = gcm(false, key, nonce_of(prefix, static_cast<std::uint32_t>(i), final),
                            aad_of(chunk, final, plain_len, context), ct, tag, &ok);
    if (!ok) return std::nullopt;
    plain.insert(plain.end(), piece.begin(), piece.end());
  }
  return plain;
}

// A source that hands out at most `step` bytes per read.
class DribbleSource final : public ByteSource {
 public:
  DribbleSource(const Bytes& bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const Bytes& bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

class RefusingSink final : public ByteSink {
 public:
  std::size_t write(std::span<const std::uint8_t>) override { return 0; }
};

Bytes sequential_plaintext(const fs::path& path, const FileKeySet& keys) {
  VectorSink sink;
  decrypt_stored_file_to(path, keys, sink);
  return sink.data;
}

class Envelope : public ::testing::Test {
 protected:
  void SetUp() override {
    patient_ = dir_.path() / "data" / "patients" / "p-1";
    fs::create_directories(patient_);
  }
  testing::TempDir dir_;
  fs::path patient_;
  db::Key32 key_ = random_key();
  FileKeySet keys_ = keys_of(key_);
};

TEST_F(Envelope, ChunkedLayoutByteForByte) {
  struct Case {
    std::size_t plain;
    std::uint32_t chunk;
    std::size_t file;
  };
  // header 17 + per chunk 16; a multiple of the chunk size ends with a full final chunk.
  const std::vector<Case> cases = {
      {0, 65'536, 33},
      {1, 65'536, 34},
      {65'536, 65'536, 65'569},
      {131'072, 65'536, 131'121},
      {131'073, 65'536, 131'138},
      {70'000, 16'777'216, 70'033},
  };
  const fs::path destination = patient_ / "scan.bin";
  for (const Case& c : cases) {
    const Bytes plain = util::random_bytes(c.plain);
    std::size_t position = 0;
    encrypt_and_commit_bytes(destination, plain, position, keys_, c.chunk);
    EXPECT_EQ(position, c.plain);
    const Bytes file = read_file(destination);
    ASSERT_EQ(file.size(), c.file) << c.plain;
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'K', 'D', 'E', 'F', 3, 0}));
    EXPECT_EQ(file[6] | file[7] << 8 | file[8] << 16 | static_cast<std::uint32_t>(file[9]) << 24,
              c.chunk);
    EXPECT_EQ(open_v3(key_, file, "p-1/scan.bin"), plain) << c.plain;
    EXPECT_EQ(open_v3(key_, file, "p-2/scan.bin"), std::nullopt);
    // And the readers of the store agree with the format.
    EXPECT_EQ(sequential_plaintext(destination, keys_), plain);
    EXPECT_EQ(stored_plaintext_size(destination, &keys_), c.plain);
    EXPECT_EQ(verified_plaintext_size(destination, &keys_), c.plain);
  }
  EXPECT_EQ(names_in(patient_), std::vector<std::string>{"scan.bin"});
}

TEST_F(Envelope, ReadersOpenFilesBuiltFromTheFormat) {
  const Bytes plain = util::random_bytes(200'000);
  const fs::path file = patient_ / "x.bin";
  put_bytes(file, build_v3(plain, 65'536, "p-1/x.bin",
                           [&](std::size_t) -> const db::Key32& { return key_; }));
  EXPECT_EQ(sequential_plaintext(file, keys_), plain);
  RandomAccessEnvelopeReader reader(file, keys_, "p-1/x.bin");
  ASSERT_EQ(reader.chunk_count(), 4u);
  EXPECT_EQ(reader.plaintext_length(), plain.size());
  const auto chunk2 = reader.read_chunk(2);
  EXPECT_TRUE(std::equal(chunk2.begin(), chunk2.end(), plain.begin() + 131'072));
}

TEST_F(Envelope, DamagedOrMovedFilesAreRefused) {
  const Bytes plain = util::random_bytes(131'072);
  const fs::path original = patient_ / "scan.bin";
  std::size_t position = 0;
  encrypt_and_commit_bytes(original, plain, position, keys_, 65'536);
  const Bytes good = read_file(original);

  const fs::path other_patient = patient_.parent_path() / "p-2";
  fs::create_directories(other_patient);
  struct Case {
    std::string what;
    Bytes bytes;
    fs::path where;
  };
  Bytes truncated(good.begin(), good.begin() + 17 + 65'552);  // cut at the chunk boundary
  Bytes cut_mid(good.begin(), good.end() - 100);
  Bytes extra_empty = good;  // an empty final chunk after full ones
  {
    const Bytes prefix(good.begin() + 10, good.begin() + 17);
    std::array<std::uint8_t, 16> tag{};
    gcm(true, key_, nonce_of(prefix, 2, true), aad_of(65'536, true, plain.size(), "p-1/scan.bin"),
        {}, tag);
    extra_empty.insert(extra_empty.end(), tag.begin(), tag.end());
  }
  Bytes swapped = good;
  std::swap_ranges(swapped.begin() + 17, swapped.begin() + 17 + 65'552,
                   swapped.begin() + 17 + 65'552);
  Bytes flipped = good;
  flipped[100] ^= 1;
  Bytes small_chunk = good;
  small_chunk[6] = 0xFF;  // 65,535
  small_chunk[7] = 0xFF;
  small_chunk[8] = 0;
  const std::vector<Case> cases = {
      {"cut at a chunk boundary", truncated, patient_ / "a.bin"},
      {"cut inside a chunk", cut_mid, patient_ / "b.bin"},
      {"empty final chunk appended", extra_empty, patient_ / "c.bin"},
      {"chunks exchanged", swapped, patient_ / "d.bin"},
      {"a flipped bit", flipped, patient_ / "e.bin"},
      {"chunk size 65,535", small_chunk, patient_ / "f.bin"},
      {"moved to another patient", good, other_patient / "scan.bin"},
      {"renamed", good, patient_ / "renamed.bin"},
      {"header only", Bytes(good.begin(), good.begin() + 17), patient_ / "g.bin"},
  };
  for (const Case& c : cases) {
    put_bytes(c.where, c.bytes);
    EXPECT_EQ(outcome([&] { sequential_plaintext(c.where, keys_); }), kCorrupt) << c.what;
    Bytes out;
    EXPECT_EQ(outcome([&] { read_stored_range(c.where, &keys_, 0, 0, out); }), kCorrupt) << c.what;
  }
  // The same file read through another data folder location opens.
  const fs::path moved_folder = dir_.path() / "elsewhere" / "patients" / "p-1";
  fs::create_directories(moved_folder);
  put_bytes(moved_folder / "scan.bin", good);
  EXPECT_EQ(sequential_plaintext(moved_folder / "scan.bin", keys_), plain);
}

TEST_F(Envelope, WriterRefusalsLeaveNothingBehind) {
  const fs::path destination = patient_ / "scan.bin";
  put_bytes(destination, {'o', 'l', 'd'});
  const Bytes plain = util::random_bytes(70'000);
  struct Case {
    std::string what;
    std::uint64_t expected;
    std::uint32_t chunk;
    std::string outcome;
  };
  const std::string changed =
      "IoError: the source file changed while it was being imported, so nothing was stored. Make "
      "sure it is not "
      "being written to, then try again.";
  const std::vector<Case> cases = {
      {"chunk 65,535", plain.size(), 65'535,
       "ValidationError: the chunk length is outside the envelope's bounds"},
      {"chunk 16,777,217", plain.size(), 16'777'217,
       "ValidationError: the chunk length is outside the envelope's bounds"},
      {"source one byte longer", plain.size() - 1, 65'536, changed},
      {"source one byte short", plain.size() + 1, 65'536, changed},
      {"source one byte longer at a chunk boundary", 65'536, 65'536, changed},
  };
  for (const Case& c : cases) {
    SpanSource source(plain);
    EXPECT_EQ(
        outcome([&] { encrypt_and_commit_file(destination, source, c.expected, keys_, c.chunk); }),
        c.outcome)
        << c.what;
    EXPECT_EQ(read_file(destination), (Bytes{'o', 'l', 'd'})) << c.what;
    EXPECT_EQ(names_in(patient_), std::vector<std::string>{"scan.bin"}) << c.what;
  }
  // A commit that fails on every attempt keeps the old file and removes the temporary one.
  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 11);
    SpanSource source(plain);
    EXPECT_EQ(
        outcome([&] { encrypt_and_commit_file(destination, source, plain.size(), keys_, 65'536); }),
        "IoError: commit file <redacted>: Device or resource busy (os error 16)");
  }
  EXPECT_EQ(read_file(destination), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(names_in(patient_), std::vector<std::string>{"scan.bin"});
  // Two failing renames still commit.
  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 2);
    SpanSource source(plain);
    encrypt_and_commit_file(destination, source, plain.size(), keys_, 65'536);
  }
  EXPECT_EQ(sequential_plaintext(destination, keys_), plain);
}

TEST_F(Envelope, ShortReadsGiveTheSameLayout) {
  const Bytes plain = util::random_bytes(200'000);
  for (const std::size_t step : {std::size_t{1'000}, std::size_t{65'536}, std::size_t{1'000'000}}) {
    DribbleSource source(plain, step);
    encrypt_and_commit_file(patient_ / "x.bin", source, plain.size(), keys_, 65'536);
    const Bytes file = read_file(patient_ / "x.bin");
    EXPECT_EQ(file.size(), 17 + plain.size() + 4 * 16) << step;
    EXPECT_EQ(open_v3(key_, file, "p-1/x.bin"), plain) << step;
  }
}

TEST_F(Envelope, PreviousKeyFallback) {
  const db::Key32 old_key = random_key();
  const db::Key32 other = random_key();
  const Bytes plain = util::random_bytes(65'536 * 5 + 10);
  const fs::path file = patient_ / "x.bin";
  const FileKeySet rotated = keys_of(key_, old_key);

  struct Case {
    std::string what;
    std::function<const db::Key32&(std::size_t)> key_of;
    FileKeySet keys;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"all under the previous key", [&](std::size_t) -> const db::Key32& { return old_key; },
       rotated, true},
      {"all under the current key", [&](std::size_t) -> const db::Key32& { return key_; }, rotated,
       true},
      {"previous key but no fallback given",
       [&](std::size_t) -> const db::Key32& { return old_key; }, keys_, false},
      // Once chunk 0 settled the key, a later chunk under another key is final.
      {"fifth chunk under another key",
       [&](std::size_t i) -> const db::Key32& { return i == 4 ? other : key_; }, rotated, false},
      {"settled on previous, later chunk under current",
       [&](std::size_t i) -> const db::Key32& { return i == 0 ? old_key : key_; }, rotated, false},
  };
  for (const Case& c : cases) {
    put_bytes(file, build_v3(plain, 65'536, "p-1/x.bin", c.key_of));
    EXPECT_EQ(outcome([&] { EXPECT_EQ(sequential_plaintext(file, c.keys), plain); }),
              c.opens ? "ok" : kCorrupt)
        << c.what;
    Bytes out;
    EXPECT_EQ(outcome([&] { read_stored_range(file, &c.keys, 0, plain.size() - 1, out); }),
              c.opens ? "ok" : kCorrupt)
        << c.what;
    if (c.opens) {
      EXPECT_EQ(out, plain) << c.what;
    }
  }
  // The random-access reader falls back on whichever chunk it reads first.
  put_bytes(file, build_v3(plain, 65'536, "p-1/x.bin",
                           [&](std::size_t) -> const db::Key32& { return old_key; }));
  RandomAccessEnvelopeReader reader(file, rotated, "p-1/x.bin");
  const auto third = reader.read_chunk(3);
  EXPECT_TRUE(std::equal(third.begin(), third.end(), plain.begin() + 3 * 65'536));
}

TEST_F(Envelope, OneShotVersionsAndPlainFiles) {
  const Bytes plain = util::random_bytes(1'000);
  const fs::path file = patient_ / "a.jpg";
  const db::Key32 old_key = random_key();

  // Version 1: no associated data; version 2: the context.
  const auto one_shot = [&](std::uint16_t version, const db::Key32& key,
                            const std::string& context) {
    std::array<std::uint8_t, 12> nonce{};
    util::fill_random(nonce);
    std::array<std::uint8_t, 16> tag{};
    const Bytes ct = gcm(true, key, nonce, Bytes(context.begin(), context.end()), plain, tag);
    Bytes out = {'K', 'D', 'E', 'F', static_cast<std::uint8_t>(version), 0};
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ct.begin(), ct.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
  };
  FileKeySet required = keys_of(key_);
  required.envelope_required = true;
  const FileKeySet rotated = keys_of(key_, old_key);
  struct Case {
    std::string what;
    Bytes stored;
    const FileKeySet* keys;
    std::string outcome;  // "ok" means the plaintext comes back
  };
  const std::vector<Case> cases = {
      {"v1", one_shot(1, key_, ""), &keys_, "ok"},
      {"v2", one_shot(2, key_, "p-1/a.jpg"), &keys_, "ok"},
      {"v2 under the previous key", one_shot(2, old_key, "p-1/a.jpg"), &rotated, "ok"},
      {"v2 under an unknown key", one_shot(2, old_key, "p-1/a.jpg"), &keys_, kCorrupt},
      {"v2 bound elsewhere", one_shot(2, key_, "p-2/a.jpg"), &keys_, kCorrupt},
      {"plain file", plain, &keys_, "ok"},
      {"plain file when envelopes are required", plain, &required,
       "CryptoError: stored file lacks the encryption envelope on an install whose at-rest "
       "migration is complete — "
       "likely on-disk corruption (failing drive?). Refusing to serve the raw bytes as a document; "
       "restore this "
       "file from a backup."},
      {"plain file without keys", plain, nullptr, "ok"},
      // Without the key an envelope is never served as the document.
      {"envelope without keys", one_shot(2, key_, "p-1/a.jpg"), nullptr, kCorrupt},
      {"one-shot body of 11 bytes",
       Bytes{'K', 'D', 'E', 'F', 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, &keys_,
       "CryptoError: Encrypted data too short"},
  };
  for (const Case& c : cases) {
    put_bytes(file, c.stored);
    Bytes got;
    EXPECT_EQ(outcome([&] { got = read_stored_file(file, c.keys); }), c.outcome) << c.what;
    if (c.outcome == "ok") {
      EXPECT_EQ(got, plain) << c.what;
    }
  }
  // A chunked file is never read whole.
  std::size_t position = 0;
  encrypt_and_commit_bytes(file, plain, position, keys_, 65'536);
  EXPECT_EQ(outcome([&] { read_stored_file(file, &keys_); }),
            "CryptoError: this document is stored in the chunked (streaming) envelope and cannot "
            "be read into "
            "memory. This operation has to be performed by a streaming reader.");
  // encode_for_storage: plaintext without keys, 34 bytes more with them.
  EXPECT_EQ(encode_for_storage(plain, nullptr, file), plain);
  const Bytes encoded = encode_for_storage(plain, &keys_, file);
  EXPECT_EQ(encoded.size(), plain.size() + 34);
  EXPECT_EQ(detect_envelope_version_in(encoded), 2);
}

TEST_F(Envelope, ClearWriteIntoEncryptedVaultIsRefused) {
  const fs::path data = dir_.path() / "data";
  const fs::path destination = patient_ / "new.png";
  write_stored_file_bytes(destination, Bytes{1, 2, 3},
                          nullptr);  // no file key yet: plaintext vault
  EXPECT_EQ(read_file(destination), (Bytes{1, 2, 3}));
  fs::create_directories(data / "secure");
  put_bytes(data / "secure" / "file-key.bin", Bytes(40, 7));
  EXPECT_EQ(outcome([&] {
              write_stored_file_bytes(destination, Bytes{4, 5}, nullptr);
            }),
            "CryptoError: this vault encrypts its stored files, but no file-encryption key was "
            "supplied; refusing "
            "to write the file unencrypted");
  EXPECT_EQ(read_file(destination), (Bytes{1, 2, 3}));
  write_stored_file_bytes(destination, Bytes{4, 5}, &keys_);
  EXPECT_EQ(read_stored_file(destination, &keys_), (Bytes{4, 5}));
}

TEST_F(Envelope, EnvelopeVersionProbe) {
  struct Case {
    Bytes head;
    std::uint16_t version;
  };
  const std::vector<Case> cases = {
      {{'K', 'D', 'E', 'F', 1, 0}, 1}, {{'K', 'D', 'E', 'F', 2, 0, 9}, 2},
      {{'K', 'D', 'E', 'F', 3, 0}, 3}, {{'K', 'D', 'E', 'F', 4, 0}, 0},
      {{'K', 'D', 'E', 'F', 7, 0}, 0}, {{'K', 'D', 'E', 'F', 0, 3}, 0},
      {{'K', 'D', 'E', 'F', 2}, 0},    {{}, 0},
      {{'k', 'D', 'E', 'F', 2, 0}, 0},
  };
  for (const Case& c : cases) {
    put_bytes(patient_ / "probe", c.head);
    EXPECT_EQ(detect_envelope_version(patient_ / "probe"), c.version);
    EXPECT_EQ(detect_envelope_version_in(c.head), c.version);
    EXPECT_EQ(is_chunked_envelope_file(patient_ / "probe"), c.version == 3);
  }
  EXPECT_FALSE(is_chunked_envelope_file(patient_ / "absent"));
  EXPECT_EQ(outcome([&] { detect_envelope_version(patient_ / "absent"); }),
            "IoError: No such file or directory (os error 2)");
}

TEST_F(Envelope, RangesDecryptOnlyTheChunksTheyTouch) {
  const Bytes plain = util::random_bytes(10 * 1024 * 1024);
  const fs::path file = patient_ / "video.mp4";
  SpanSource source(plain);
  encrypt_and_commit_file(file, source, plain.size(), keys_, 65'536);

  struct Case {
    std::uint64_t first;
    std::uint64_t last;
    std::uint64_t decryptions;
  };
  const std::uint64_t end = plain.size() - 1;
  const std::vector<Case> cases = {
      {5'000'000, 5'000'000, 2},  // one byte: the final chunk and one other
      {65'535, 65'536, 3},        // across a boundary
      {end, end, 1},              // in the final chunk: served from its cache
      {0, end, 160},              // everything: each chunk once
  };
  for (const Case& c : cases) {
    Bytes out = {0xAA};
    std::uint64_t decryptions = 0;
    EXPECT_EQ(read_stored_range(file, &keys_, c.first, c.last, out, &decryptions), plain.size());
    EXPECT_EQ(decryptions, c.decryptions) << c.first;
    ASSERT_EQ(out.size(), 1 + c.last - c.first + 1);
    EXPECT_EQ(out[0], 0xAA);  // appended, not replaced
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end(),
                           plain.begin() + static_cast<std::ptrdiff_t>(c.first)));
  }
  const std::string unsatisfiable = "ValidationError: the requested range is not satisfiable";
  Bytes out;
  EXPECT_EQ(outcome([&] { read_stored_range(file, &keys_, 0, plain.size(), out); }), unsatisfiable);
  EXPECT_EQ(outcome([&] { read_stored_range(file, &keys_, 10, 9, out); }), unsatisfiable);

  // An empty file refuses every range, enveloped or not.
  std::size_t position = 0;
  encrypt_and_commit_bytes(patient_ / "empty", Bytes{}, position, keys_, 65'536);
  EXPECT_EQ(outcome([&] { read_stored_range(patient_ / "empty", &keys_, 0, 0, out); }),
            unsatisfiable);
  put_bytes(patient_ / "plain", Bytes{1, 2, 3});
  EXPECT_EQ(outcome([&] { read_stored_range(patient_ / "plain", nullptr, 1, 2, out); }), "ok");
  EXPECT_EQ(outcome([&] { read_stored_range(patient_ / "plain", nullptr, 1, 3, out); }),
            unsatisfiable);
}

TEST(ByteRange, ParseTable) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string header;
    std::uint64_t length;
    R range;
  };
  const std::vector<Case> cases = {
      {"bytes=0-0", 1, R({0, 0})},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=0-", 100, R({0, 99})},
      {"bytes=-1", 100, R({99, 99})},
      {"bytes=-0", 100, std::nullopt},
      {"bytes=-500", 100, R({0, 99})},
      {"bytes=500-", 100, std::nullopt},
      {"bytes=500-600", 100, std::nullopt},
      {"bytes=50-600", 100, R({50, 99})},
      {"bytes=20-10", 100, std::nullopt},
      {"bytes=0-1,5-6", 100, std::nullopt},
      {"  bytes= 5 - 9  ", 100, R({5, 9})},
      {"\u00A0bytes=5-9\u3000", 100, R({5, 9})},  // Unicode white space is trimmed too
      {"bytes =5-9", 100, std::nullopt},
      {"items=5-9", 100, std::nullopt},
      {"BYTES=5-9", 100, R({5, 9})},
      {"Bytes=5-9", 100, R({5, 9})},
      {"bytes=+5-9", 100, std::nullopt},
      {"bytes=0x5-9", 100, std::nullopt},
      {"bytes=5 6-9", 100, std::nullopt},
      {"bytes=0-99999999999999999999", 100, std::nullopt},
      {"bytes=0-18446744073709551615", 100, R({0, 99})},
      {"bytes=007-010", 100, R({7, 10})},
      {"bytes=-", 100, std::nullopt},
      {"bytes=5", 100, std::nullopt},
      {"bytes", 100, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_byte_range(c.header, c.length), c.range) << c.header;
}

TEST_F(Envelope, PlaintextSizesFromHeaders) {
  auto v3 = [](std::uint32_t chunk, std::size_t body) {
    Bytes b = {'K', 'D', 'E', 'F', 3, 0};
    le32(b, chunk);
    b.resize(17 + body, 0);
    return b;
  };
  struct Case {
    std::string what;
    Bytes bytes;
    std::string outcome;
    std::uint64_t size;
  };
  const std::vector<Case> cases = {
      {"two full chunks", v3(65'536, 2 * 65'552), "ok", 131'072},
      {"full chunks then a tag-only chunk", v3(65'536, 2 * 65'552 + 16), "ok", 131'072},
      {"short last chunk", v3(65'536, 65'552 + 116), "ok", 65'636},
      {"header only", v3(65'536, 0), kCorrupt, 0},
      {"last chunk shorter than a tag", v3(65'536, 65'552 + 15), kCorrupt, 0},
      {"chunk 65,535", v3(65'535, 100), kCorrupt, 0},
      {"chunk 16,777,217", v3(16'777'217, 100), kCorrupt, 0},
      {"chunk 16,777,216", v3(16'777'216, 100), "ok", 84},
      {"one-shot of 33 bytes", Bytes{'K', 'D', 'E', 'F', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       kCorrupt, 0},
      {"five plain bytes", Bytes{1, 2, 3, 4, 5}, "ok", 5},
  };
  for (const Case& c : cases) {
    put_bytes(patient_ / "f", c.bytes);
    std::uint64_t size = 0;
    EXPECT_EQ(outcome([&] { size = stored_plaintext_size(patient_ / "f", &keys_); }), c.outcome)
        << c.what;
    if (c.outcome == "ok") {
      EXPECT_EQ(size, c.size) << c.what;
    }
    // Without keys the length is the answer, whatever the file begins with.
    EXPECT_EQ(stored_plaintext_size(patient_ / "f", nullptr), c.bytes.size()) << c.what;
  }
  Bytes one_shot(34, 0);
  std::memcpy(one_shot.data(), "KDEF\x02\x00", 6);
  put_bytes(patient_ / "f", one_shot);
  EXPECT_EQ(stored_plaintext_size(patient_ / "f", &keys_), 0u);
}

TEST_F(Envelope, CopyIntoSinks) {
  const Bytes plain = util::random_bytes(150'000);
  std::size_t position = 0;
  encrypt_and_commit_bytes(patient_ / "v3", plain, position, keys_, 65'536);
  write_stored_file_bytes(patient_ / "v2", plain, &keys_);
  put_bytes(patient_ / "plain", plain);
  for (const char* name : {"v3", "v2", "plain"}) {
    VectorSink sink;
    EXPECT_EQ(copy_stored_plaintext(patient_ / name, &keys_, sink), plain.size()) << name;
    EXPECT_EQ(sink.data, plain) << name;
  }
  VectorSink raw;
  EXPECT_EQ(copy_stored_plaintext(patient_ / "plain", nullptr, raw), plain.size());
  EXPECT_EQ(raw.data, plain);
  // Without the key an enveloped file is refused, never copied as ciphertext.
  VectorSink none;
  EXPECT_EQ(outcome([&] { copy_stored_plaintext(patient_ / "v3", nullptr, none); }), kCorrupt);
  EXPECT_TRUE(none.data.empty());

  RefusingSink refusing;
  EXPECT_EQ(outcome([&] { copy_stored_plaintext(patient_ / "v3", &keys_, refusing); }),
            "IoError: write decrypted stream: failed to write whole buffer");
  EXPECT_EQ(outcome([&] { copy_stored_plaintext(patient_ / "plain", nullptr, refusing); }),
            "IoError: write payload: failed to write whole buffer");

  // Exact payload moves.
  SpanSource short_source(plain);
  VectorSink out;
  EXPECT_EQ(outcome([&] { copy_exact_payload(short_source, out, plain.size() + 1); }),
            "ValidationError: the file is truncated mid-blob");
  SpanSource source(plain);
  Sha256Sink digest;
  hash_exact_payload(source, digest, 1000);
  EXPECT_EQ(digest.finish_hex(), sha256_hex(std::span<const std::uint8_t>(plain.data(), 1000)));
}

}  // namespace
}  // namespace keldrin::storage
