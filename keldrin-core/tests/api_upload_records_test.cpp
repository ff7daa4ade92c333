#include "keldrin/core/api/upload_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_body_cases.hpp"

namespace keldrin::api {
namespace {

using apitest::read_body;
using apitest::read_refusal;

using apitest::BodyCase;
using apitest::expect_outcomes;

TEST(UploadRecords, BodiesReadOrFailWithTheReadersMessage) {
  const auto session = &read_refusal<CreateUploadSessionRequest>;
  const auto file = &read_refusal<UploadFile>;
  const auto upload = &read_refusal<UploadRequest>;
  const auto library = &read_refusal<UploadLibraryRequest>;
  const std::string head = R"({"patientId":"p","fileName":"a.jpg","contentSha256":"00",)";
  const std::vector<BodyCase> cases = {
      {session, head + R"("declaredLength":0})", "ok"},
      {session, head + R"("declaredLength":1,"sourceMtimeMs":null,"nodeIds":[]})", "ok"},
      {session, head + R"("declaredLength":1,"nodeIds":null})",
       "nodeIds: invalid type: null, expected a sequence"},
      {session, head + R"("declaredLength":1,"nodeIds":[7]})",
       "nodeIds[0]: invalid type: integer `7`, expected a string"},
      {session, head + R"("declaredLength":-1})",
       "declaredLength: invalid value: integer `-1`, expected u64"},
      {session, head + R"("declaredLength":1.5})",
       "declaredLength: invalid type: floating point `1.5`, expected u64"},
      {session, head + R"("declaredLength":"10"})",
       "declaredLength: invalid type: string \"10\", expected u64"},
      {session, head + R"("declaredLength":18446744073709551615,"sourceMtimeMs":-5})",
       "sourceMtimeMs: invalid value: integer `-5`, expected u64"},
      {session, R"({"patientId":"p","fileName":"a.jpg","declaredLength":1})",
       "missing field `contentSha256`"},
      {session, R"(["p","a.jpg",1])",
       "invalid length 3, expected struct CreateUploadSessionRequest with 6 elements"},
      {file, R"({"filename":"a.jpg","contentB64":"","modifiedMs":1734500000000,"x":{}})", "ok"},
      {file, R"({"filename":"a.jpg","contentB64":"","modifiedMs":-1})",
       "modifiedMs: invalid value: integer `-1`, expected u64"},
      {file, R"({"filename":"a.jpg","contentB64":"","modifiedMs":1.5})",
       "modifiedMs: invalid type: floating point `1.5`, expected u64"},
      {file, R"(["a.jpg"])", "invalid length 1, expected struct UploadFile with 3 elements"},
      {upload, R"({"patientId":"p","files":[]})", "ok"},
      {upload, R"({"patientId":"p","nodeIds":null,"files":[]})",
       "nodeIds: invalid type: null, expected a sequence"},
      {upload, R"({"patientId":"p"})", "missing field `files`"},
      // `files` comes after the defaulted `nodeIds`, so a short array fails at position 2.
      {upload, R"(["p"])", "invalid length 2, expected struct UploadRequest with 3 elements"},
      {upload, R"({"patientId":"p","files":[{"filename":"a"}]})",
       "files[0]: missing field `contentB64`"},
      {library, R"({"files":[]})", "ok"},
      {library, "{}", "missing field `files`"},
      {library, R"({"files":[],"files":[]})", "duplicate field `files`"},
      {library, "[]", "invalid length 0, expected struct UploadLibraryRequest with 1 element"},
      {&read_refusal<ReportDocumentExportArgs>, R"(["d1"])",
       "invalid length 1, expected struct ReportDocumentExportArgs with 2 elements"},
  };
  expect_outcomes(cases);
}

TEST(UploadRecords, ObjectAndShortArrayFormsReadToTheSameRecord) {
  const CreateUploadSessionRequest announced{"p",          "scan.jpg", 0, std::string(64, 'a'),
                                             std::nullopt, {}};
  const std::string sha = std::string(64, 'a');
  EXPECT_EQ(read_body<CreateUploadSessionRequest>(
                R"({"contentSha256":")" + sha +
                R"(","declaredLength":0,"fileName":"scan.jpg","patientId":"p"})"),
            announced);
  EXPECT_EQ(read_body<CreateUploadSessionRequest>(R"(["p","scan.jpg",0,")" + sha + R"("])"),
            announced);
  EXPECT_EQ(read_body<CreateUploadSessionRequest>(R"(["p","scan.jpg",0,")" + sha +
                                                  R"(",1734500000000,["n1","n2"]])"),
            (CreateUploadSessionRequest{"p", "scan.jpg", 0, sha, 1734500000000u, {"n1", "n2"}}));

  const UploadFile undated{"a.jpg", "QQ==", std::nullopt};
  EXPECT_EQ(read_body<UploadFile>(R"({"contentB64":"QQ==","filename":"a.jpg"})"), undated);
  EXPECT_EQ(read_body<UploadFile>(R"(["a.jpg","QQ=="])"), undated);
  EXPECT_EQ(read_body<UploadRequest>(R"({"patientId":"p","files":[["a.jpg","QQ=="]]})"),
            (UploadRequest{"p", {}, {undated}}));
  EXPECT_EQ(read_body<UploadLibraryRequest>(R"([[["a.jpg","QQ==",7]]])"),
            (UploadLibraryRequest{{UploadFile{"a.jpg", "QQ==", 7u}}}));
}

TEST(UploadRecords, OffsetAnswerAndRequestsAreWrittenInDeclarationOrder) {
  EXPECT_EQ(json::to_json_text(UploadOffset{}), R"({"offset":0})");
  EXPECT_EQ(json::to_json_text(UploadOffset{18446744073709551615u}),
            R"({"offset":18446744073709551615})");
  // The workstation writes the bodies with the same records; the host must read them back.
  const UploadRequest request{"p", {"n1"}, {UploadFile{"a b.jpg", "QQ==", std::nullopt}}};
  const std::string text = json::to_json_text(request);
  EXPECT_EQ(text, R"({"patientId":"p","nodeIds":["n1"],"files":[{"filename":"a b.jpg",)"
                  R"("contentB64":"QQ==","modifiedMs":null}]})");
  EXPECT_EQ(read_body<UploadRequest>(text), request);
}

}  // namespace
}  // namespace keldrin::api
