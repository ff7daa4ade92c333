// Update package downloads over real TLS on loopback: the pump sends the package whole, gives
// the download's permit back when it ends, ends a stalled download at its per-piece deadline
// and ends a body broken, never short, when the package cannot be read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>

#include "keldrin/core/util/random.hpp"
#include "keldrin/server/route_table.hpp"
#include "keldrin/server/stored_files.hpp"
#include "keldrin/server/update_stream.hpp"
#include "temp_dir.hpp"
#include "tls_client.hpp"
#include "wait.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testclient::Client;

constexpr std::size_t kChunk = 1u << 20;

class UpdateStreamTest : public ::testing::Test {
 protected:
  struct Download {
    fs::path package;
    std::chrono::milliseconds chunk_deadline = 5s;
  };

  void SetUp() override {
    tls_ = load_or_create_host_tls(dir_.path(), {"localhost", "127.0.0.1"});
    context_ = std::make_shared<HostContext>();
    auto table = make_route_table(context_, kDefaultLoginBudget, 2000);
    gate_ = table.gates.update_downloads;
    table.add(table.groups.update, "GET", "/update/kdu",
              [download = download_, context = context_, gate = gate_](Request&) -> Response {
                auto waited = acquire_gate_permit(30s, *context, gate, gate_slot::update_downloads);
                if (auto* busy = std::get_if<Response>(&waited)) return std::move(*busy);
                platform::UniqueFd fd(::open(download->package.c_str(), O_RDONLY | O_CLOEXEC));
                if (!fd) return Response::status_only(404);
                auto response = start_update_package_stream(
                    std::move(fd), std::get<std::shared_ptr<void>>(std::move(waited)), kChunk,
                    download->chunk_deadline);
                response.headers.emplace_back("content-type", "application/octet-stream");
                return response;
              });
    server_ = HostServer::serve_host(tls_, "127.0.0.1", 0, std::move(table.router), context_);
  }

  std::string write_package(std::size_t size) {
    std::string bytes(size, '\0');
    util::fill_random(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    download_->package = dir_.path() / ("package-" + std::to_string(size) + ".kdu");
    std::ofstream(download_->package, std::ios::binary) << bytes;
    return bytes;
  }

  bool permits_all_back() {
    return testing::eventually([&] { return gate_->available() == gate_->capacity(); });
  }

  testing::TempDir dir_{"keldrin-update-stream"};
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  std::shared_ptr<Download> download_ = std::make_shared<Download>();
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<HostServer> server_;
};

TEST_F(UpdateStreamTest, PackagesOfEverySizeArriveWholeAndGiveThePermitBack) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, kChunk - 1, 2 * kChunk, 10 * kChunk + 123}) {
    SCOPED_TRACE(size);
    const std::string bytes = write_package(size);
    Client client(server_->port());
    auto reply = client.request("GET", "/update/kdu");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(size));
    EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    EXPECT_TRUE(reply.body == bytes) << "received " << reply.body.size() << " bytes";
    EXPECT_TRUE(permits_all_back());
  }
}

TEST_F(UpdateStreamTest, StalledClientLosesItsPermitAtTheDeadlineAndItsBodyEndsBroken) {
  write_package(64 * kChunk);
  struct Case {
    std::chrono::milliseconds deadline;
    bool body_whole;
  };
  for (const Case c : {Case{300ms, false}, Case{std::chrono::milliseconds::max(), true}}) {
    SCOPED_TRACE(c.body_whole ? "no deadline" : "deadline");
    download_->chunk_deadline = c.deadline;
    Client client(server_->port());
    ASSERT_EQ(client.request_head_only("GET", "/update/kdu"), 200);
    if (c.body_whole) {
      // Without a deadline the stalled download keeps its permit.
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(gate_->available(), gate_->capacity() - 1);
    } else {
      EXPECT_TRUE(permits_all_back()) << "released while the client still holds the connection";
    }
    const auto body = client.read_held_body();
    if (c.body_whole) {
      ASSERT_TRUE(body);
      EXPECT_EQ(body->size(), 64 * kChunk);
    } else {
      EXPECT_FALSE(body) << "a cut download must not pass for a whole package";
    }
    EXPECT_TRUE(permits_all_back());
  }
}

TEST_F(UpdateStreamTest, UnreadablePackageEndsTheBodyBroken) {
  // A folder opens, but reading it fails.
  download_->package = dir_.path() / "not-a-file.kdu";
  fs::create_directory(download_->package);
  struct stat info {};
  ASSERT_EQ(::stat(download_->package.c_str(), &info), 0);
  ASSERT_GT(info.st_size, 0) << "the folder must announce a length for the cut to show";
  Client client(server_->port());
  ASSERT_EQ(client.request_head_only("GET", "/update/kdu"), 200);
  EXPECT_FALSE(client.read_held_body());
  EXPECT_TRUE(permits_all_back());
}

}  // namespace
}  // namespace keldrin::server
