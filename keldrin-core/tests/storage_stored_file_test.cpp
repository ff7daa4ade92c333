#include "keldrin/core/storage/stored_file.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/temp_files.hpp"
#include "keldrin/core/util/random.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

db::Key32 random_key() {
  std::array<std::uint8_t, db::Key32::kSize> bytes{};
  util::fill_random(bytes);
  return db::Key32(bytes);
}

// Opens a one-shot envelope by its published layout, independently of the writer.
std::optional<Bytes> open_envelope(const db::Key32& key, const Bytes& file,
                                   std::string_view context) {
  if (file.size() < kOneShotEnvelopeOverhead ||
      std::string_view(reinterpret_cast<const char*>(file.data()), 4) != "KDEF" || file[4] != 2 ||
      file[5] != 0) {
    return std::nullopt;
  }
  const std::uint8_t* nonce = file.data() + 6;
  const std::uint8_t* ciphertext = file.data() + 18;
  const std::size_t n = file.size() - kOneShotEnvelopeOverhead;
  Bytes tag(file.end() - 16, file.end());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes plain(n + 16);
  int len = 0;
  int total = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(context.data()),
                              static_cast<int>(context.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ciphertext, static_cast<int>(n)) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) == 1;
  if (!ok) return std::nullopt;
  plain.resize(n);
  return plain;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string error_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError) << error.text();
    return error.message();
  }
  return "no error";
}

TEST(StoredFile, ClinicRelativePathFromLastStoreRoot) {
  struct Case {
    fs::path path;
    std::string context;
  };
  const std::vector<Case> cases = {
      {"/data/Keldrin_Data/patients/p-1/scan.png", "p-1/scan.png"},
      {"/elsewhere/copy/patients/p-1/scan.png", "p-1/scan.png"},  // the data folder moved
      {"patients/p-1/thumbs/scan.webp", "p-1/thumbs/scan.webp"},
      {"/d/patients/p-1/library/x/y.pdf", "x/y.pdf"},  // the last root counts
      {"/d/templates/t.docx", "t.docx"},
      {"/d/library/./a/../b.pdf", "a/b.pdf"},  // "." and ".." are left out, not resolved
      {"/d/patients", "patients"},             // a root that is the last component
      {"/d/patients/", "patients"},
      {"/d/Patients/p-1/scan.png", "scan.png"},  // roots are case-sensitive
      {"/tmp/other/file.bin", "file.bin"},
      {"/", ""},
      {"", ""},
      {fs::path("/d/patients/\xff/scan.png"), "scan.png"},  // invalid UTF-8 component dropped
  };
  for (const Case& c : cases) EXPECT_EQ(clinic_relative_path(c.path), c.context) << c.path;
}

TEST(StoredFile, WritesPlainOrSealedAndReplacesWhole) {
  testing::TempDir dir;
  const fs::path patient = dir / "patients" / "p-1";
  fs::create_directories(patient);
  const fs::path destination = patient / "scan.png";
  const db::Key32 key = random_key();

  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100'003}}) {
    const Bytes content = util::random_bytes(size);

    write_stored_bytes(destination, content, nullptr);
    EXPECT_EQ(read_file(destination), content) << size;

    write_stored_bytes(destination, content, &key);
    const Bytes stored = read_file(destination);
    ASSERT_EQ(stored.size(), size + kOneShotEnvelopeOverhead);
    EXPECT_EQ(open_envelope(key, stored, "p-1/scan.png"), content) << size;
    // Bound to its place: the same bytes under another patient's folder do not open.
    EXPECT_EQ(open_envelope(key, stored, "p-2/scan.png"), std::nullopt);
    EXPECT_EQ(open_envelope(random_key(), stored, "p-1/scan.png"), std::nullopt);
  }
  EXPECT_EQ(names_in(patient), std::vector<std::string>{"scan.png"})
      << "no temporary file may stay behind";

  // Two writes of the same content seal under fresh nonces.
  const Bytes content = bytes_of("same content");
  write_stored_bytes(destination, content, &key);
  const Bytes first = read_file(destination);
  write_stored_bytes(destination, content, &key);
  EXPECT_NE(read_file(destination), first);
}

TEST(StoredFile, CommitRetriesWhileDestinationIsHeld) {
  testing::TempDir dir;
  const fs::path destination = dir / "thumb.webp";
  put_file(destination, "old");

  struct Case {
    int failing_renames;
    bool committed;
  };
  // 11 attempts in all: ten failures still commit, eleven do not.
  const std::vector<Case> cases = {{2, true}, {10, true}, {11, false}};
  for (const Case& c : cases) {
    put_file(destination, "old");
    platform::ScopedFsFaults faults(platform::FsOp::Rename, c.failing_renames);
    const std::string message =
        error_message([&] { write_stored_bytes(destination, bytes_of("new"), nullptr); });
    EXPECT_EQ(platform::pending_fs_faults(platform::FsOp::Rename), 0) << c.failing_renames;
    if (c.committed) {
      EXPECT_EQ(message, "no error");
      EXPECT_EQ(read_file(destination), bytes_of("new"));
    } else {
      EXPECT_EQ(message, "commit file <redacted>: Device or resource busy (os error 16)");
      EXPECT_EQ(read_file(destination), bytes_of("old"));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"thumb.webp"}) << c.failing_renames;
  }
}

TEST(StoredFile, WriteIntoMissingFolderFailsWithoutPath) {
  testing::TempDir dir;
  const fs::path destination = dir / "absent" / "x.bin";
  EXPECT_EQ(error_message([&] { write_stored_bytes(destination, bytes_of("x"), nullptr); }),
            "write file <redacted>: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(destination.parent_path()));
}

TEST(StoredFile, SuccessfulWriteSweepsStaleTemporaryFiles) {
  testing::TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a.png.enc-tmp-0123456789abcdef", std::chrono::seconds(601), false},
      {"b.png.enc-tmp-0123456789abcdef", std::chrono::seconds(600), false},
      {"c.png.enc-tmp-0123456789abcdef", std::chrono::seconds(595), true},
      {"d.png.enc-tmp-0123456789abcdef", std::chrono::seconds(10), true},
      {"old-but-not-temporary.png", std::chrono::seconds(100'000), true},
  };
  for (const Case& c : cases) {
    put_file(dir / c.name, "leftover");
    fs::last_write_time(dir / c.name, now - c.age);
  }
  write_stored_bytes(dir / "new.png", bytes_of("x"), nullptr);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(dir / "new.png"));

  // A failed write does not sweep.
  put_file(dir / "e.png.enc-tmp-0123456789abcdef", "leftover");
  fs::last_write_time(dir / "e.png.enc-tmp-0123456789abcdef", now - std::chrono::seconds(700));
  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 11);
    EXPECT_NE(error_message([&] { write_stored_bytes(dir / "new.png", bytes_of("y"), nullptr); }),
              "no error");
  }
  EXPECT_TRUE(fs::exists(dir / "e.png.enc-tmp-0123456789abcdef"));
}

TEST(StoredFile, TemporarySiblingNames) {
  const std::regex pattern(R"(scan\.png\.enc-tmp-[0-9a-f]{16})");
  const fs::path a = temp_sibling_path("/d/patients/p-1/scan.png");
  const fs::path b = temp_sibling_path("/d/patients/p-1/scan.png");
  EXPECT_EQ(a.parent_path(), fs::path("/d/patients/p-1"));
  EXPECT_TRUE(std::regex_match(a.filename().string(), pattern)) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(temp_sibling_path("/d/").filename().string(),
                               std::regex(R"(file\.enc-tmp-[0-9a-f]{16})")));
  EXPECT_TRUE(std::regex_match(temp_sibling_path("/d/\xff.bin").filename().string(),
                               std::regex(R"(file\.enc-tmp-[0-9a-f]{16})")));
}

}  // namespace
}  // namespace keldrin::storage
