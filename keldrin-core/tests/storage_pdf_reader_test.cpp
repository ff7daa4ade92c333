#include "keldrin/core/storage/pdf_reader.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

std::string outcome_of(const std::filesystem::path& path, std::uint64_t max,
                       std::size_t* length = nullptr) {
  return testing::outcome([&] {
    const std::vector<std::uint8_t> bytes = read_exported_pdf(path, max);
    if (length != nullptr) *length = bytes.size();
  });
}

TEST(ExportedPdfReader, ReadsUpToTheLimitAndRefusesBeyondIt) {
  testing::TempDir dir;
  const auto sized = [&](const char* name, std::uint64_t size) {
    const auto path = dir.path() / name;
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return path;
  };
  const auto exact = sized("exact.pdf", kExportedPdfMaxBytes);
  const auto over = sized("over.pdf", kExportedPdfMaxBytes + 1);
  const auto empty = sized("empty.pdf", 0);
  std::ofstream(dir.path() / "small.pdf") << "%PDF-1.7 body";

  struct Case {
    std::filesystem::path path;
    std::uint64_t max;
    std::string outcome;
    std::size_t length;
  };
  const Case cases[] = {
      {exact, kExportedPdfMaxBytes, "ok", kExportedPdfMaxBytes},
      {over, kExportedPdfMaxBytes, "ValidationError: PDF_EXPORT_TOO_LARGE", 0},
      {empty, kExportedPdfMaxBytes, "ok", 0},
      {dir.path() / "small.pdf", 13, "ok", 13},
      {dir.path() / "small.pdf", 12, "ValidationError: PDF_EXPORT_TOO_LARGE", 0},
      {dir.path() / "small.pdf", UINT64_MAX, "ok", 13},
      {dir.path() / "missing.pdf", kExportedPdfMaxBytes, "ValidationError: PDF_EXPORT_FAILED", 0},
      {dir.path(), kExportedPdfMaxBytes, "ValidationError: PDF_EXPORT_FAILED", 0},  // a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + " max " + std::to_string(c.max));
    std::size_t length = 0;
    EXPECT_EQ(outcome_of(c.path, c.max, &length), c.outcome);
    EXPECT_EQ(length, c.length);
  }
  const std::vector<std::uint8_t> bytes = read_exported_pdf(dir.path() / "small.pdf", 100);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "%PDF-1.7 body");
}

TEST(ExportedPdfReader, AFileThatKeepsGrowingStopsOneByteOverTheLimit) {
  // A device whose size reads as 0 yet never ends: the read is bounded, not the file.
  EXPECT_EQ(outcome_of("/dev/zero", 1 << 20), "ValidationError: PDF_EXPORT_TOO_LARGE");

  // A pipe also reports size 0 and then delivers more than the limit, as a file that grows
  // after its size was taken.
  testing::TempDir dir;
  const auto fifo = dir.path() / "growing.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr std::size_t kLimit = 1000;
  std::thread writer([&] {
    // The reader closes early; the write must then fail with EPIPE, not kill the process.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string chunk(kLimit + 500, 'x');
    (void)::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  });
  EXPECT_EQ(outcome_of(fifo, kLimit), "ValidationError: PDF_EXPORT_TOO_LARGE");
  writer.join();

  // The same pipe delivering exactly the limit is answered whole.
  std::thread exact_writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string chunk(kLimit, 'y');
    (void)::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  });
  std::size_t length = 0;
  EXPECT_EQ(outcome_of(fifo, kLimit, &length), "ok");
  exact_writer.join();
  EXPECT_EQ(length, kLimit);
}

}  // namespace
}  // namespace keldrin::storage
