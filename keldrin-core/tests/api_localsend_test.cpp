#include "keldrin/core/api/localsend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_test_helpers.hpp"
#include "support/outcome.hpp"

namespace keldrin::api {
namespace {

using apitest::read_body;
using apitest::read_refusal;

TEST(LocalSend, DeviceInfoLeavesOutOnlyPortProtocolAndAnnounce) {
  DeviceInfo receiver{"Praxis Nord", "2.0",   "Keldrin", "desktop",   "f1",
                      53317,         "https", false,     std::nullopt};
  EXPECT_EQ(json::to_json_text(receiver),
            R"({"alias":"Praxis Nord","version":"2.0","deviceModel":"Keldrin",)"
            R"("deviceType":"desktop","fingerprint":"f1","port":53317,"protocol":"https",)"
            R"("download":false})");
  receiver.announce = true;
  EXPECT_EQ(read_body<DeviceInfo>(json::to_json_text(receiver)), receiver);

  const DeviceInfo bare{"a",          "2.0",        std::nullopt, std::nullopt, "f",
                        std::nullopt, std::nullopt, false,        std::nullopt};
  EXPECT_EQ(json::to_json_text(bare),
            R"({"alias":"a","version":"2.0","deviceModel":null,"deviceType":null,)"
            R"("fingerprint":"f","download":false})");

  // What a phone announces on the multicast group, with members this receiver ignores.
  const auto phone = read_body<DeviceInfo>(
      R"({"alias":"Pixel","version":"2.1","deviceModel":"Pixel 8","deviceType":"mobile",)"
      R"("fingerprint":"9f","port":53317,"protocol":"http","download":true,"announce":true,)"
      R"("announcement":true})");
  EXPECT_EQ(phone,
            (DeviceInfo{"Pixel", "2.1", "Pixel 8", "mobile", "9f", 53317, "http", true, true}));
  EXPECT_EQ(
      read_refusal<DeviceInfo>(R"({"alias":"a","version":"2","fingerprint":"f","port":70000})"),
      "port: invalid value: integer `70000`, expected u16");
}

TEST(LocalSend, PrepareUploadBodiesReadOrFail) {
  const std::string file = R"({"id":"f1","fileName":"a.jpg","size":10)";
  struct Case {
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"files":{}})", "ok"},
      {R"({"info":null,"files":{}})", "ok"},
      {R"({"info":"phone","files":{}})", "ok"},
      {R"({"info":{},"info":{},"files":{}})", "duplicate field `info`"},
      {R"({"info":{}})", "missing field `files`"},
      {R"({"files":null})", "files: invalid type: null, expected a map"},
      {R"({"files":[]})", "files: invalid type: sequence, expected a map"},
      {R"({"files":{"f1":)" + file + R"(,"preview":"data:..."}}})", "ok"},
      {R"({"files":{"f1":)" + file + R"(,"sha256":null,"fileType":"image/jpeg"}}})", "ok"},
      {R"({"files":{"f1":{"id":"f1","fileName":"a.jpg","size":-1}}})",
       "files.f1.size: invalid value: integer `-1`, expected u64"},
      {R"({"files":{"f1":{"id":"f1","fileName":"a.jpg","size":"10"}}})",
       "files.f1.size: invalid type: string \"10\", expected u64"},
      {R"({"files":{"f1":{"id":"f1","fileName":"a.jpg","size":1.5}}})",
       "files.f1.size: invalid type: floating point `1.5`, expected u64"},
      {R"({"files":{"f1":{"id":"f1","size":1}}})", "files.f1: missing field `fileName`"},
      {"[]", "invalid length 1, expected struct PrepareUploadRequest with 2 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_refusal<PrepareUploadRequest>(c.body), c.outcome);
  }

  // The route's own reading: whatever does not read is no body at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_prepare_upload_body(c.body).has_value(), c.outcome == "ok");
  }
  EXPECT_FALSE(read_prepare_upload_body(""));
  EXPECT_FALSE(read_prepare_upload_body(R"({"files":{)"));

  const auto request = read_body<PrepareUploadRequest>(
      R"({"info":{"alias":"Pixel","x":[1]},"files":{"b":["b","b.pdf",2],"a":)" + file + "}}}");
  ASSERT_TRUE(request.info);
  EXPECT_EQ(request.info->type(), json::Type::Object);
  ASSERT_EQ(request.files.size(), 2u);
  EXPECT_EQ(request.files.at("a"), (FileInfo{"f1", "a.jpg", 10, std::nullopt, std::nullopt}));
  EXPECT_EQ(request.files.at("b"), (FileInfo{"b", "b.pdf", 2, std::nullopt, std::nullopt}));
  EXPECT_FALSE(read_body<PrepareUploadRequest>(R"({"info":null,"files":{}})").info);

  EXPECT_EQ(json::to_json_text(PrepareUploadResponse{"s1", {{"f2", "t2"}, {"f1", "t1"}}}),
            R"({"sessionId":"s1","files":{"f1":"t1","f2":"t2"}})");
}

TEST(LocalSend, QueriesAreFormDecodedAndRefuseARepeatedKnownKey) {
  struct Case {
    const char* query;
    std::string outcome;
    LocalSendUploadQuery read;
  };
  const std::vector<Case> cases = {
      {"sessionId=s&fileId=f&token=t", "ok", {"s", "f", "t"}},
      {"fileId=f&sessionId=s", "ok", {"s", "f", ""}},
      {"", "ok", {}},
      {"token=a+b%2Fc%C3%A4", "ok", {"", "", "a b/cä"}},
      {"token=%zz%4", "ok", {"", "", "%zz%4"}},
      {"token=%FF", "ok", {"", "", "\xEF\xBF\xBD"}},
      {"x=1&x=2&&token", "ok", {}},
      {"se%73sionId=s", "ok", {"s", "", ""}},
      {"token=a&token=b", "ValidationError: duplicate field `token`", {}},
      {"sessionId=&sessionId=", "ValidationError: duplicate field `sessionId`", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    LocalSendUploadQuery read;
    EXPECT_EQ(keldrin::testing::outcome([&] { read = read_localsend_upload_query(c.query); }),
              c.outcome);
    EXPECT_EQ(read, c.read);
  }
  EXPECT_EQ(read_localsend_cancel_query("token=x&sessionId=abc"), LocalSendCancelQuery{"abc"});
  EXPECT_EQ(
      keldrin::testing::outcome([] { read_localsend_cancel_query("sessionId=a&sessionId=a"); }),
      "ValidationError: duplicate field `sessionId`");
}

}  // namespace
}  // namespace keldrin::api
