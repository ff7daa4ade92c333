// Downloads to a file against a real TLS host on loopback: the file appears whole or not at
// all, the part file never outlives the download, and progress ends the way the download did.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fake_host.hpp"
#include "keldrin/client/download.hpp"
#include "keldrin/client/transfer_progress.hpp"
#include "temp_dir.hpp"

namespace keldrin::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::Reply;
using testing::SeenRequest;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 7) % 256);
  return out;
}

std::string head(std::size_t declared) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(declared) + "\r\n\r\n";
}

struct Events {
  std::mutex lock;
  std::vector<TransferProgressEvent> seen;
  std::shared_ptr<TransferRegistry> registry =
      new_transfer_registry([this](const TransferProgressEvent& event) {
        std::lock_guard guard(lock);
        seen.push_back(event);
      });
  std::vector<std::string> statuses() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e.status);
    return out;
  }
};

// The caller's side of a download with progress: the reporter ends as the download did.
std::uint64_t download_reported(HostClient& client, TransferProgress& progress,
                                const std::filesystem::path& target, DownloadLimits limits) {
  try {
    auto answer = send_with_deadline(client, "GET", "/export-original/p1/a.pdf", {}, 30s);
    if (!limits.declared_length) limits.declared_length = answer.declared_length();
    const auto bytes = download_to_file(std::move(answer), limits, target, &progress);
    finish_progress(progress, "done");
    return bytes;
  } catch (...) {
    progress.finish_unsuccessful();
    throw;
  }
}

TEST(ClientDownload, AWholeBodyLandsByteExactReplacingTheOldFileWithAPrivatePartFileOnTheWay) {
  const std::string body = pattern(300'000);
  keldrin::testing::TempDir dir;
  const auto target = dir / "scan.pdf";
  write_text(target, "old content");
  mode_t part_mode = 0;
  FakeHost host([&](const SeenRequest&) {
    Reply reply{.raw = head(body.size()) + body.substr(0, 100'000)};
    reply.later = {body.substr(100'000, 100'000), body.substr(200'000)};
    reply.before_later = [&](std::size_t index) {
      if (index != 1) return;
      struct stat info {};
      if (::stat((dir / "scan.pdf.part").c_str(), &info) == 0) part_mode = info.st_mode & 0777;
    };
    return reply;
  });
  auto client = new_host_client(host.url(), "", host.fingerprint());
  Events events;
  auto progress = emit_transfer_progress(events.registry, "download", "scan.pdf", body.size());

  EXPECT_EQ(download_reported(*client, progress, target, {}), body.size());

  EXPECT_EQ(read_all(target), body);
  EXPECT_FALSE(std::filesystem::exists(dir / "scan.pdf.part"));
  EXPECT_EQ(part_mode, 0600u);
  const auto statuses = events.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.front(), "active");
  EXPECT_EQ(statuses.back(), "done");
  EXPECT_EQ(events.seen.back().done_bytes, body.size());
  EXPECT_EQ(events.registry->size(), 0u);
}

struct FailingCase {
  const char* name;
  std::function<Reply()> reply;
  ErrorKind kind;
  std::string message;
  DownloadLimits limits;
};

TEST(ClientDownload, AFailedDownloadReportsItsCauseLeavesNoPartFileAndKeepsTheOldTarget) {
  const std::vector<FailingCase> cases{
      {"declared 100, sent 99",
       [] { return Reply{.raw = head(100) + std::string(99, 'x'), .close_after = true}; },
       ErrorKind::IoError,
       "the host closed the connection before the file was complete, so it was discarded",
       {}},
      {"more than the caller's cap", [] { return Reply{.raw = head(100) + std::string(100, 'x')}; },
       ErrorKind::ValidationError, "the download exceeded the maximum allowed size",
       DownloadLimits{.max_bytes = 99}},
      {"more than the expected length",
       [] { return Reply{.raw = head(100) + std::string(100, 'x')}; }, ErrorKind::IoError,
       "the host sent more bytes than it declared, so the file was discarded",
       DownloadLimits{.declared_length = 60}},
      {"an error answer",
       [] {
         return testing::answer(404, R"({"type":"NotFound","message":"document not found"})",
                                "Content-Type: application/json\r\n");
       },
       ErrorKind::NotFound,
       "document not found",
       {}},
      {"an error answer without a record",
       [] { return testing::answer(503, "busy"); },
       ErrorKind::IoError,
       "host returned HTTP 503 Service Unavailable",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keldrin::testing::TempDir dir;
    const auto target = dir / "scan.pdf";
    write_text(target, "old content");
    FakeHost host([&](const SeenRequest&) { return c.reply(); });
    auto client = new_host_client(host.url(), "", host.fingerprint());
    Events events;
    auto progress = emit_transfer_progress(events.registry, "download", "scan.pdf", 100);
    try {
      download_reported(*client, progress, target, c.limits);
      ADD_FAILURE() << "the download succeeded";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(read_all(target), "old content");
    EXPECT_FALSE(std::filesystem::exists(dir / "scan.pdf.part"));
    EXPECT_EQ(events.statuses().back(), "failed");
  }
}

TEST(ClientDownload, CancellingMidWayStopsAWaitingReadDiscardsThePartAndEndsCancelled) {
  keldrin::testing::TempDir dir;
  const auto target = dir / "scan.pdf";
  Events events;
  std::string transfer_id;
  FakeHost host([&](const SeenRequest&) {
    Reply reply{.raw = head(1000) + std::string(400, 'a'), .hang = true};
    reply.later = {std::string()};
    reply.before_later = [&](std::size_t) { cancel_transfers(*events.registry, transfer_id); };
    return reply;
  });
  auto client = new_host_client(host.url(), "", host.fingerprint());
  auto progress = emit_transfer_progress(events.registry, "download", "scan.pdf", 1000);
  transfer_id = progress.transfer_id();

  const auto started = std::chrono::steady_clock::now();
  try {
    download_reported(*client, progress, target, {});
    ADD_FAILURE() << "the download succeeded";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_EQ(error.message(), "the transfer was cancelled");
  }
  // The host holds the rest back for good: only the cancellation can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(dir / "scan.pdf.part"));
  EXPECT_EQ(events.statuses().back(), "cancelled");
}

}  // namespace
}  // namespace keldrin::client
