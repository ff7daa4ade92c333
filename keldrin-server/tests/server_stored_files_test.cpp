// Stored files served to clients: chunked originals streamed over real TLS from a real vault's
// file store, the stream permit's wait and release, the read audit, and the older formats left
// to the calling route within its wire limit.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/server/route_audit.hpp"
#include "keldrin/server/server.hpp"
#include "keldrin/server/stored_files.hpp"
#include "service_vault.hpp"
#include "tls_client.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testclient::Client;

constexpr std::string_view kDetails = "served a chunked document original to a networked client";

class StoredFileServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = load_or_create_host_tls(vault_.data_folder(), {"localhost", "127.0.0.1"});
    context_ = std::make_shared<HostContext>();
    context_->service = vault_.service_ptr();
    context_->pool = vault_.vault().pool();
    context_->file_keys = std::make_shared<const storage::FileKeySet>(vault_.keys());
    gate_ = std::make_shared<Gate>(1);
    context_->metrics->register_gate(4, gate_);
    folder_ = vault_.data_folder() / "patients" / "p1";
    fs::create_directories(folder_);
  }

  // A version 3 file of `size` random bytes; answers the plaintext.
  std::vector<std::uint8_t> store_chunked(const std::string& name, std::size_t size) {
    auto plaintext = util::random_bytes(size);
    std::size_t position = 0;
    storage::encrypt_and_commit_bytes(folder_ / name, plaintext, position, vault_.keys(),
                                      1'048'576);
    return plaintext;
  }

  StoredFileServe serve_of(const std::string& name) {
    StoredFileServe serve;
    serve.path = folder_ / name;
    serve.file_name = name;
    serve.context = context_;
    serve.session = Session{"u-reader", "reader", "dentist"};
    serve.stream_gate = gate_;
    serve.gate_slot = 4;
    serve.entity_type = "document";
    serve.details = kDetails;
    serve.patient_id = "p1";
    serve.too_large_message = "this document file is larger than the wire limit";
    return serve;
  }

  // GET /files/:n answers the stored file, or 299 when it is left to the route.
  void start(std::chrono::milliseconds permit_wait = kStreamPermitWait) {
    router_.add("GET", "/files/:n", std::make_shared<const RouteGroup>(),
                [this, permit_wait](Request& request) {
                  auto serve = serve_of(std::string(request.param("n")));
                  serve.permit_wait = permit_wait;
                  auto answer = serve_stored_file(serve);
                  return answer ? std::move(*answer) : Response::status_only(299);
                });
    server_ = HostServer::serve_host(tls_, "127.0.0.1", 0, router_, context_);
    port_ = server_->port();
  }

  bool gate_free_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (gate_->available() == 1) return true;
      std::this_thread::sleep_for(20ms);
    }
    return gate_->available() == 1;
  }

  testing::ServiceVault vault_;
  HostTls tls_;
  std::shared_ptr<HostContext> context_;
  std::shared_ptr<Gate> gate_;
  fs::path folder_;
  Router router_;
  std::unique_ptr<HostServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(StoredFileServeTest, ChunkedOriginalArrivesWholeWithItsHeadersAndOneReadAudit) {
  // Not a multiple of the 4 MiB piece, so the last piece is a short one.
  const auto plaintext = store_chunked("3f2a.pdf", 9 * 1024 * 1024 + 12'345);
  start();
  Client client(port_);
  const auto reply = client.request("GET", "/files/3f2a.pdf", {}, {{"range", "bytes=0-9"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::string(plaintext.begin(), plaintext.end()));
  EXPECT_EQ(reply.header("content-type"), "application/pdf");
  EXPECT_EQ(reply.header("content-length"), std::to_string(plaintext.size()));
  EXPECT_EQ(reply.header("cache-control"), "no-store, no-cache, must-revalidate");
  for (const char* absent : {"content-range", "accept-ranges", "content-disposition"}) {
    EXPECT_EQ(reply.header(absent), "") << absent;
  }
  EXPECT_TRUE(audit::audit_entry_exists(*context_->pool, "read", "document", "3f2a", kDetails));
  EXPECT_EQ(context_->metrics->audit_write.count(), 1u);
  EXPECT_EQ(context_->metrics->classes[static_cast<std::size_t>(RouteClass::files_stream)]
                .requests.load(),
            1u);
  EXPECT_TRUE(gate_free_within(2s));
}

TEST_F(StoredFileServeTest, ExhaustedGateAnswers503WithRetryAfterAndCountsTheRefusal) {
  store_chunked("a.png", 200'000);
  start(300ms);
  ASSERT_TRUE(gate_->try_acquire());
  Client client(port_);
  const auto busy = client.request("GET", "/files/a.png");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "30");
  EXPECT_TRUE(busy.body.empty());
  EXPECT_EQ(context_->metrics->gates[4].rejected.load(), 1u);
  EXPECT_FALSE(audit::audit_entry_exists(*context_->pool, "read", "document", "a", kDetails))
      << "nothing was served, so nothing was read";

  gate_->release();
  const auto served = client.request("GET", "/files/a.png");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), 200'000u);
  EXPECT_EQ(served.header("content-type"), "image/png");
}

TEST_F(StoredFileServeTest, ClientThatGoesAwayMidBodyReleasesThePermit) {
  const auto plaintext = store_chunked("big.mp4", 40 * 1024 * 1024);
  start(300ms);
  {
    Client client(port_);
    EXPECT_EQ(client.request_head_then_drop("GET", "/files/big.mp4"), 200);
  }
  ASSERT_TRUE(gate_free_within(5s)) << "the abandoned stream still holds its permit";
  Client client(port_);
  const auto whole = client.request("GET", "/files/big.mp4");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, std::string(plaintext.begin(), plaintext.end()));
}

TEST_F(StoredFileServeTest, FilesOutsideTheChunkedFormatAreLeftToTheRouteWithinTheWireLimit) {
  const std::string clear(1000, 'c');
  platform::write_file_atomic(
      folder_ / "clear.pdf",
      std::span(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size()));
  store_chunked("chunked.pdf", 70'000);
  struct Case {
    const char* name;
    std::uint64_t wire_limit;
    bool with_keys;
    int status;  // 0: left to the route
    const char* message;
  };
  const Case cases[] = {
      {"clear.pdf", 1000 - 34, true, 0, nullptr},
      {"clear.pdf", 1000 - 35, true, 400, "this document file is larger than the wire limit"},
      {"clear.pdf", UINT64_MAX, true, 0, nullptr},
      {"chunked.pdf", 10, true, 200, nullptr},
      {"chunked.pdf", 10, false, 400,
       "this file is stored in the chunked format, which this host cannot decrypt — no file key "
       "is loaded"},
      // A file that cannot be read is no chunked envelope: the route reads it by its own
      // path and answers that path's error.
      {"missing.pdf", 10, true, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.wire_limit));
    context_->file_keys =
        c.with_keys ? std::make_shared<const storage::FileKeySet>(vault_.keys()) : nullptr;
    auto serve = serve_of(c.name);
    serve.wire_limit = c.wire_limit;
    auto answer = serve_stored_file(serve);
    if (c.status == 0) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.message) {
      EXPECT_NE(answer->body.find(c.message), std::string::npos) << answer->body;
    }
    // Dropping the unsent body must give the permit back.
    answer.reset();
    EXPECT_TRUE(gate_free_within(2s));
  }
}

TEST_F(StoredFileServeTest, ClientThatDropsAfterTheFirstChunkStopsTheWorkerAndFreesThePermit) {
  const auto plaintext = store_chunked("long.mp4", 48 * 1024 * 1024);
  start(300ms);
  {
    Client client(port_);
    const auto received = client.read_body_prefix_then_drop("GET", "/files/long.mp4", 4'194'304);
    EXPECT_GE(received, 4'194'304u);
    EXPECT_LT(received, plaintext.size());
  }
  // The permit is released only after the worker has stopped as well, so a free gate also
  // proves that the rest of the file was not decrypted for nobody.
  ASSERT_TRUE(gate_free_within(5s)) << "the abandoned stream still holds its permit";
  Client client(port_);
  const auto whole = client.request("GET", "/files/long.mp4");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), plaintext.size());
}

// Drains a streamed body the way the connection does; answers the frames.
std::vector<std::string> frames_of(Response& response) {
  std::vector<std::string> frames;
  for (;;) {
    auto frame = response.stream();
    if (frame.empty()) return frames;
    frames.push_back(std::move(frame));
  }
}

TEST_F(StoredFileServeTest, BodyFramesNeverExceedFourMebibytesAndAddUpToTheLength) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t chunk_size;  // of the envelope: how much the worker decrypts at a time
  };
  // 1,500,000-byte envelope chunks make the worker send pieces above 4 MiB (it sends once 4 MiB
  // or more are buffered), which the body must split.
  const Case cases[] = {
      {"odd.bin", 3 * 4'194'304 + 777, 1'500'000},
      {"exact.bin", 2 * 4'194'304, 1'048'576},
      {"small.bin", 10, 1'048'576},
      {"empty.bin", 0, 1'048'576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plaintext = util::random_bytes(c.size);
    std::size_t position = 0;
    storage::encrypt_and_commit_bytes(folder_ / c.name, plaintext, position, vault_.keys(),
                                      c.chunk_size);
    ASSERT_TRUE(gate_->try_acquire());
    auto response = file_body_response(
        folder_ / c.name, context_->file_keys,
        std::shared_ptr<void>(gate_.get(), [gate = gate_](void*) { gate->release(); }),
        "application/octet-stream", c.size);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.content_length, c.size);
    const auto frames = frames_of(response);
    std::string body;
    for (const auto& frame : frames) {
      EXPECT_LE(frame.size(), 4'194'304u);
      body += frame;
    }
    EXPECT_EQ(body, std::string(plaintext.begin(), plaintext.end()));
    response = Response{};
    EXPECT_TRUE(gate_free_within(2s));
  }
}

TEST_F(StoredFileServeTest, PermitStaysWithTheBodyUntilItIsSentEvenWhenTheFileWasReadWhole) {
  const auto plaintext = store_chunked("one.png", 300'000);
  ASSERT_TRUE(gate_->try_acquire());
  auto response = file_body_response(
      folder_ / "one.png", context_->file_keys,
      std::shared_ptr<void>(gate_.get(), [gate = gate_](void*) { gate->release(); }), "image/png",
      plaintext.size());
  // The worker has long read the whole file into the channel; the body is not sent yet.
  EXPECT_FALSE(gate_free_within(300ms));
  EXPECT_EQ(frames_of(response).size(), 1u);
  EXPECT_FALSE(gate_free_within(100ms)) << "sent, but the body still exists";
  response = Response{};
  EXPECT_TRUE(gate_free_within(2s));
}

TEST_F(StoredFileServeTest, BodyWithoutTheFileKeyIsRefusedAndStreamsNothing) {
  store_chunked("k.pdf", 1000);
  ASSERT_TRUE(gate_->try_acquire());
  auto response = file_body_response(
      folder_ / "k.pdf", nullptr,
      std::shared_ptr<void>(gate_.get(), [gate = gate_](void*) { gate->release(); }),
      "application/pdf", 1000);
  EXPECT_EQ(response.status, 500);
  EXPECT_FALSE(response.stream);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(gate_free_within(100ms)) << "the refused body's permit is given back at once";
}

TEST_F(StoredFileServeTest, PermitWaitsOverOneSecondAndRefusalsAreCounted) {
  using std::chrono::steady_clock;
  struct Case {
    const char* name;
    bool gate_busy;
    steady_clock::duration measured;
    int status;  // 0: a permit
    std::uint64_t over_1s;
    std::uint64_t rejected;
  };
  const Case cases[] = {
      {"granted after exactly one second", false, 1s, 0, 0, 0},
      {"granted one nanosecond later", false, 1s + 1ns, 0, 1, 0},
      {"granted after 1.5 s", false, 1500ms, 0, 1, 0},
      {"refused after 0.9 s", true, 900ms, 503, 0, 1},
      {"refused after 1.5 s", true, 1500ms, 503, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = std::make_shared<HostContext>();
    fresh->metrics->register_gate(4, gate_);
    if (c.gate_busy) {
      ASSERT_TRUE(gate_->try_acquire());
    }
    // The first reading starts the wait, the second ends it.
    const auto t0 = steady_clock::now();
    int reading = 0;
    auto outcome = acquire_gate_permit(50ms, *fresh, gate_, 4,
                                       [&] { return reading++ == 0 ? t0 : t0 + c.measured; });
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<void>>(outcome));
      EXPECT_EQ(gate_->available(), 0u);
    } else {
      ASSERT_TRUE(std::holds_alternative<Response>(outcome));
      const auto& busy = std::get<Response>(outcome);
      EXPECT_EQ(busy.status, 503);
      EXPECT_EQ(busy.header("retry-after"), std::optional<std::string_view>("30"));
      EXPECT_TRUE(busy.body.empty());
      gate_->release();
    }
    EXPECT_EQ(fresh->metrics->gates[4].waits_over_1s.load(), c.over_1s);
    EXPECT_EQ(fresh->metrics->gates[4].rejected.load(), c.rejected);
    outcome = Response{};
    EXPECT_EQ(gate_->available(), 1u);
  }
}

TEST_F(StoredFileServeTest, RealWaitOfOneAndAHalfSecondsIsGrantedAndCountedOnce) {
  ASSERT_TRUE(gate_->try_acquire());
  std::thread releaser([this] {
    std::this_thread::sleep_for(1500ms);
    gate_->release();
  });
  auto outcome = acquire_gate_permit(10s, *context_, gate_, 4);
  releaser.join();
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<void>>(outcome));
  EXPECT_EQ(context_->metrics->gates[4].waits_over_1s.load(), 1u);
  EXPECT_EQ(context_->metrics->gates[4].rejected.load(), 0u);
}

TEST(StoredFileAnswers, RangeNotSatisfiableNamesTheTotalOnlyWhenKnown) {
  const auto with_total = range_not_satisfiable_response(1234);
  EXPECT_EQ(with_total.status, 416);
  EXPECT_EQ(with_total.header("content-range"), std::optional<std::string_view>("bytes */1234"));
  EXPECT_EQ(with_total.header("cache-control"),
            std::optional<std::string_view>("no-store, no-cache, must-revalidate"));
  EXPECT_TRUE(with_total.body.empty());
  const auto without = range_not_satisfiable_response(std::nullopt);
  EXPECT_EQ(without.status, 416);
  EXPECT_FALSE(without.header("content-range"));
  EXPECT_TRUE(without.header("cache-control"));
}

TEST_F(StoredFileServeTest, ReadAuditNamesTheStemAndStaysSilentWhenReadsAreNotAudited) {
  store_chunked("scan.tar.gz", 70'000);
  store_chunked(".hidden", 70'000);
  store_chunked("noext", 70'000);
  auto serve = serve_of("scan.tar.gz");
  ASSERT_TRUE(serve_stored_file(serve));
  EXPECT_TRUE(audit::audit_entry_exists(*context_->pool, "read", "document", "scan.tar", kDetails));
  ASSERT_TRUE(serve_stored_file(serve_of(".hidden")));
  EXPECT_TRUE(audit::audit_entry_exists(*context_->pool, "read", "document", ".hidden", kDetails));
  auto with_id = serve_of("noext");
  with_id.entity_id = "doc-7";
  ASSERT_TRUE(serve_stored_file(with_id));
  EXPECT_TRUE(audit::audit_entry_exists(*context_->pool, "read", "document", "doc-7", kDetails));

  context_->audit_reads = false;
  ASSERT_TRUE(serve_stored_file(serve_of("noext")));
  EXPECT_FALSE(audit::audit_entry_exists(*context_->pool, "read", "document", "noext", kDetails));
  EXPECT_EQ(context_->metrics->audit_write.count(), 3u) << "a silent read is not timed";
}

TEST(StoredFileNames, StemDropsOnlyTheLastExtension) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"3f2a.pdf", "3f2a"}, {"scan.tar.gz", "scan.tar"}, {".hidden", ".hidden"},
      {"noext", "noext"},   {"dir/x.y.png", "x.y"},      {"a/..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(file_name_stem(name), stem) << name;
}

TEST(ReadAuditMemoryTest, OneReadAuditPerUserPatientAndFileInTenMinutes) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  ReadAuditMemory memory([&] { return now; });
  EXPECT_TRUE(memory.due("u1", "p1", "a.mp4"));
  now += 599s + 999ms;
  EXPECT_FALSE(memory.due("u1", "p1", "a.mp4"));
  EXPECT_TRUE(memory.due("u2", "p1", "a.mp4"));
  EXPECT_TRUE(memory.due("u1", "p2", "a.mp4"));
  EXPECT_TRUE(memory.due("u1", "p1", "b.mp4"));
  now += 1ms;
  EXPECT_TRUE(memory.due("u1", "p1", "a.mp4")) << "600 s after the first audit";
  now += 300s;
  EXPECT_FALSE(memory.due("u1", "p1", "a.mp4")) << "the new audit starts a new quiet period";

  // Past 4096 keys the stale ones are dropped.
  for (int i = 0; i < 4097; ++i) memory.due("bulk", "p", std::to_string(i));
  now += 600s;
  memory.due("fresh", "p", "f");
  EXPECT_EQ(memory.size(), 1u);
}

}  // namespace
}  // namespace keldrin::server
