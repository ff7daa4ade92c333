// The update package a host offers its workstations, end to end over TLS on loopback: the
// manifest, the checked and streamed package, its gate and its throttled audit rows.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <variant>

#include "host_test_support.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/server/route_table.hpp"
#include "keldrin/server/server.hpp"
#include "keldrin/server/update_routes.hpp"
#include "service_vault.hpp"
#include "tls_client.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;
using testclient::Client;

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  platform::write_file_atomic(
      path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct ServedRow {
  std::optional<std::string> user_id;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> details;
};

class UpdateRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = load_or_create_host_tls(vault_.data_folder(), {"localhost", "127.0.0.1"});
    context_ = testhost::vault_context(vault_);
    table_ = std::make_unique<RouteTable>(build_router_with_default_budgets(context_));
    server_ = HostServer::serve_host(tls_, "127.0.0.1", 0, table_->router, context_);
    fs::create_directories(package_.parent_path());
  }

  // Offers `bytes` (written to the package path) as version 2.0.0.
  UpdateOffer offer(const std::string& bytes, std::optional<std::string> notes = std::nullopt) {
    write_bytes(package_, bytes);
    UpdateOffer offered{
        .package_path = package_,
        .version = "2.0.0",
        .installer_name = "keldrin-2.0.0-setup",
        .kdu_sha256 = util::sha256_hex(bytes),
        .notes = std::move(notes),
        .kdu_size = bytes.size(),
        .contract_version = 24,
    };
    context_->update_offer->set(std::make_shared<const UpdateOffer>(offered));
    return offered;
  }

  std::vector<ServedRow> served_rows() {
    auto connection = context_->pool->acquire();
    auto statement = connection.prepare(
        "SELECT user_id, entity_type, entity_id, details FROM audit_log "
        "WHERE action = 'update_served' ORDER BY rowid");
    std::vector<ServedRow> rows;
    while (statement.step()) {
      rows.push_back(ServedRow{statement.column<std::optional<std::string>>(0),
                               statement.column<std::string>(1),
                               statement.column<std::optional<std::string>>(2),
                               statement.column<std::optional<std::string>>(3)});
    }
    return rows;
  }

  testclient::Reply get(const std::string& path, const std::string& from = "127.0.0.1") {
    Client client(server_->port(), from);
    return client.request("GET", path);
  }

  keldrin::testing::ServiceVault vault_;
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  std::unique_ptr<RouteTable> table_;
  std::unique_ptr<HostServer> server_;
  fs::path package_ = vault_.data_folder() / "updates" / "keldrin-2.0.0.kdu";
};

TEST_F(UpdateRoutesTest, NothingOfferedAnswersEmpty404s) {
  for (const char* path : {"/update/manifest", "/update/kdu"}) {
    const auto reply = get(path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "") << path;
  }
  EXPECT_TRUE(served_rows().empty());
}

TEST_F(UpdateRoutesTest, ManifestTellsTheOfferWithoutItsPath) {
  const auto bytes = pattern_bytes(1000, 1);
  offer(bytes);
  auto reply = get("/update/manifest");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"version":"2.0.0","notes":null,"installerName":"keldrin-2.0.0-setup",)"
                        R"("contractVersion":24,"kduSha256":")" +
                            util::sha256_hex(bytes) + R"(","kduSize":1000})");
  offer(bytes, "Faster search");
  reply = get("/update/manifest");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["notes"], "Faster search");
  EXPECT_EQ(reply.body.find(package_.filename().string()), std::string::npos);
}

TEST_F(UpdateRoutesTest, PackageIsStreamedWholeAndEachAddressIsRecordedOnceAnHour) {
  // Several send blocks and a short last one.
  const auto bytes = pattern_bytes(3 * kUpdateSendBlock + 12'345, 2);
  auto offered = offer(bytes);
  // The offer's digest may be written in capitals.
  for (char& c : offered.kdu_sha256) c = static_cast<char>(std::toupper(c));
  context_->update_offer->set(std::make_shared<const UpdateOffer>(offered));

  struct Download {
    std::string from;
    std::size_t rows_after;
  };
  const std::vector<Download> downloads = {
      {"127.0.0.1", 1}, {"127.0.0.1", 1}, {"127.0.0.2", 2}, {"127.0.0.1", 2}};
  for (const Download& d : downloads) {
    const auto reply = get("/update/kdu", d.from);
    ASSERT_EQ(reply.status, 200) << d.from;
    EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
    EXPECT_EQ(reply.header("content-length"), std::to_string(bytes.size()));
    EXPECT_TRUE(reply.body == bytes) << "the package arrives byte for byte";
    EXPECT_EQ(served_rows().size(), d.rows_after) << d.from;
  }
  const auto rows = served_rows();
  EXPECT_EQ(rows[0].details, "began serving update 2.0.0 to 127.0.0.1");
  EXPECT_EQ(rows[1].details, "began serving update 2.0.0 to 127.0.0.2");
  for (const auto& row : rows) {
    EXPECT_FALSE(row.user_id) << "nobody signs in to download";
    EXPECT_EQ(row.entity_type, "system");
    EXPECT_FALSE(row.entity_id);
  }
  EXPECT_EQ(table_->gates.update_downloads->available(),
            table_->gates.update_downloads->capacity());
}

TEST_F(UpdateRoutesTest, PackageThatNoLongerMatchesItsOfferIsNotServed) {
  const auto bytes = pattern_bytes(200'000, 3);
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"same length, other content",
       [&] { write_bytes(package_, pattern_bytes(bytes.size(), 4)); }},
      {"grown", [&] { write_bytes(package_, bytes + "x"); }},
      {"shrunk", [&] { write_bytes(package_, bytes.substr(1)); }},
      {"missing", [&] { fs::remove(package_); }},
      {"a folder",
       [&] {
         fs::remove(package_);
         fs::create_directory(package_);
       }},
      {"a link to the right bytes",
       [&] {
         const auto real = package_.parent_path() / "real.kdu";
         write_bytes(real, bytes);
         fs::remove(package_);
         fs::create_symlink(real, package_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(package_);
    offer(bytes);
    ASSERT_EQ(get("/update/kdu").status, 200) << "served while it matches";
    c.change();
    const auto reply = get("/update/kdu", "127.0.0.3");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(table_->gates.update_downloads->available(),
              table_->gates.update_downloads->capacity())
        << "the permit went back";
  }
  for (const auto& row : served_rows()) {
    EXPECT_EQ(row.details, "began serving update 2.0.0 to 127.0.0.1") << "a refusal is not served";
  }
}

TEST_F(UpdateRoutesTest, FullGateRefusesAndAnOverlongTransferIsCut) {
  // More blocks than the body queues, so the transfer is still under way when it is cut.
  const auto bytes = pattern_bytes(8 * kUpdateSendBlock, 5);
  offer(bytes);
  auto gate = std::make_shared<Gate>(1);
  ASSERT_TRUE(gate->try_acquire());
  Request request;
  request.peer = "127.0.0.1";
  const auto rejected_before =
      context_->metrics->gates[gate_slot::update_downloads].rejected.load();
  auto busy = update_package_response(
      *context_, request,
      UpdateDownload{.gate = gate, .permit_wait = std::chrono::milliseconds(50)});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "");
  EXPECT_EQ(context_->metrics->gates[gate_slot::update_downloads].rejected.load(),
            rejected_before + 1);
  gate->release();

  auto cut = update_package_response(
      *context_, request, UpdateDownload{.gate = gate, .transfer_limit = std::chrono::seconds(0)});
  ASSERT_EQ(cut.status, 200);
  EXPECT_EQ(gate->available(), 0u) << "the body holds the permit";
  EXPECT_THROW(cut.stream(), AppError) << "past its time limit the body ends short";
  cut = Response{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gate->available() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(gate->available(), 1u) << "the cut transfer gave its permit back";

  // A request that carries no peer address is throttled and recorded as "unknown".
  Request anonymous;
  for (int i = 0; i < 2; ++i) {
    auto served = update_package_response(*context_, anonymous, UpdateDownload{.gate = gate});
    ASSERT_EQ(served.status, 200);
  }
  const auto rows = served_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].details, "began serving update 2.0.0 to 127.0.0.1");
  EXPECT_EQ(rows[1].details, "began serving update 2.0.0 to unknown");
}

}  // namespace
}  // namespace keldrin::server
