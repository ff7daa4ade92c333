#include "keldrin/core/api/document_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_body_cases.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/import.hpp"
#include "outcome.hpp"

namespace keldrin::api {
namespace {

using apitest::BodyCase;
using apitest::expect_outcomes;
using apitest::read_body;
using apitest::read_refusal;

TEST(DocumentArgs, DocumentBodiesReadOrFailWithTheReadersMessage) {
  const auto update = &read_refusal<records::UpdateDocumentRequest>;
  const auto finalize = &read_refusal<FinalizeStreamedImportArgs>;
  const auto page = &read_refusal<records::ListDocumentsPageArgs>;
  expect_outcomes({
      {update, R"({"id":"d","updatedAt":"t","extra":{"a":[1]}})", "ok"},
      {update, R"({"id":"d","notes":null,"documentDate":null,"updatedAt":"t"})", "ok"},
      {update, R"({"id":"d","notes":3,"updatedAt":"t"})",
       "notes: invalid type: integer `3`, expected a string"},
      {update, R"({"id":"d","notes":"a","notes":"b","updatedAt":"t"})", "duplicate field `notes`"},
      {update, R"({"id":"d"})", "missing field `updatedAt`"},
      {finalize, R"({"patientId":"p","documentIds":[]})", "ok"},
      {finalize, R"({"patientId":"p"})", "missing field `documentIds`"},
      {finalize, R"({"patientId":"p","documentIds":"d"})",
       "documentIds: invalid type: string \"d\", expected a sequence"},
      {page, R"({"patientId":"p"})", "ok"},
      {page, R"({"patientId":"p","limit":null,"limit":1})", "duplicate field `limit`"},
      {page, R"({"patientId":"p","limit":0})", "ok"},
      {page, R"({"patientId":"p","limit":-1})", "limit: invalid value: integer `-1`, expected u32"},
      {page, R"({"patientId":"p","limit":4294967296})",
       "limit: invalid value: integer `4294967296`, expected u32"},
      {page, R"({"patientId":"p","limit":10.5})",
       "limit: invalid type: floating point `10.5`, expected u32"},
      {page, R"(["p",null,7])", "ok"},
      // The positional form must reach every member, null where there is no value.
      {page, R"(["p",null])",
       "invalid length 2, expected struct ListDocumentsPageArgs with 3 elements"},
  });
  // Null notes and absent notes both keep the stored notes; an empty text clears them.
  EXPECT_FALSE(
      read_body<records::UpdateDocumentRequest>(R"({"id":"d","notes":null,"updatedAt":"t"})")
          .notes.has_value());
  const auto cleared =
      read_body<records::UpdateDocumentRequest>(R"({"id":"d","notes":"","updatedAt":"t"})");
  ASSERT_TRUE(cleared.notes.has_value());
  EXPECT_EQ(cleared.notes->value_or("x"), "");
}

TEST(DocumentArgs, PictureEditBodiesReadOrFailWithTheReadersMessage) {
  const auto crop = &read_refusal<CropImageArgs>;
  const auto region = &read_refusal<records::CropRegion>;
  const auto turn = &read_refusal<TransformImageArgs>;
  const auto turns = &read_refusal<TransformImagesArgs>;
  const auto drawn = &read_refusal<ExportAnnotatedImageRequest>;
  const std::string whole = R"({"cx":0.5,"cy":0.5,"width":0,"height":1})";
  expect_outcomes({
      {crop, R"({"patientId":"p","documentId":"d","crop":)" + whole + "}", "ok"},
      {crop, R"({"patientId":"p","documentId":"d"})", "missing field `crop`"},
      {crop, R"({"patientId":"p","documentId":"d","crop":7})",
       "crop: invalid type: integer `7`, expected struct CropRegion"},
      {crop, R"({"patientId":"p","documentId":"d","crop":{"cy":1,"width":1,"height":1}})",
       "crop: missing field `cx`"},
      // The update time may be left off the end of the positional form.
      {crop, R"(["p","d",)" + whole + "]", "ok"},
      {crop, R"(["p","d"])", "invalid length 2, expected struct CropImageArgs with 4 elements"},
      {region, R"({"cx":"0","cy":0,"width":1,"height":1})",
       "cx: invalid type: string \"0\", expected f32"},
      {region, R"([0.5,0.5,1,1,null])", "[4]: invalid type: null, expected f32"},
      {turn,
       R"({"patientId":"p","documentId":"d","rotation":45,"flipHorizontal":false,)"
       R"("flipVertical":false})",
       "ok"},
      {turn,
       R"({"patientId":"p","documentId":"d","rotation":-90,"flipHorizontal":false,)"
       R"("flipVertical":false})",
       "rotation: invalid value: integer `-90`, expected u16"},
      {turn,
       R"({"patientId":"p","documentId":"d","rotation":65536,"flipHorizontal":false,)"
       R"("flipVertical":false})",
       "rotation: invalid value: integer `65536`, expected u16"},
      {turn,
       R"({"patientId":"p","documentId":"d","rotation":90.0,"flipHorizontal":false,)"
       R"("flipVertical":false})",
       "rotation: invalid type: floating point `90.0`, expected u16"},
      {turn,
       R"({"patientId":"p","documentId":"d","rotation":0,"flipHorizontal":null,)"
       R"("flipVertical":false})",
       "flipHorizontal: invalid type: null, expected a boolean"},
      {turn, R"(["p","d",90,true])",
       "invalid length 4, expected struct TransformImageArgs with 5 elements"},
      {turns,
       R"({"patientId":"p","documentIds":[],"rotation":270,"flipHorizontal":true,)"
       R"("flipVertical":true,"note":"x"})",
       "ok"},
      {turns, R"({"patientId":"p","documentIds":[],"rotation":0,"flipHorizontal":true})",
       "missing field `flipVertical`"},
      {drawn,
       R"({"patientId":"p","sourceDocumentId":"s","fileName":"a.png","dataBase64":"",)"
       R"("nodeIds":[]})",
       "ok"},
      {drawn, R"({"patientId":"p","sourceDocumentId":"s","fileName":"a.png","dataBase64":""})",
       "missing field `nodeIds`"},
  });
}

TEST(DocumentArgs, CropRegionReadsIntegersAndDefaultsItsAngle) {
  const CropImageArgs args = read_body<CropImageArgs>(
      R"({"patientId":"p","documentId":"d","crop":{"cx":0.25,"cy":1,"width":0.5,"height":0.1,)"
      R"("angle":90},"expectedUpdatedAt":null})");
  EXPECT_EQ(args.crop, (records::CropRegion{0.25f, 1.0f, 0.5f, 0.1f, 90.0f}));
  EXPECT_FALSE(args.expected_updated_at.has_value());
  EXPECT_EQ(read_body<records::CropRegion>(R"([0,0,1,1])").angle, 0.0f);

  const TransformImagesArgs turns =
      read_body<TransformImagesArgs>(R"(["p",["a","b"],180,true,false])");
  EXPECT_EQ(turns, (TransformImagesArgs{"p", {"a", "b"}, 180, true, false}));
}

TEST(DocumentArgs, WritersEmitEveryKeyInOrderWithNullForAbsentValues) {
  records::Document d;
  d.id = "d1";
  d.patient_id = "p1";
  d.original_filename = "scan \"1\".pdf";
  d.stored_filename = "s.pdf";
  d.file_type = "pdf";
  d.mime_type = "application/pdf";
  d.file_size = 12;
  d.document_date = "2024-03-05";
  d.import_date = "2024-03-06T10:00:00.000Z";
  d.created_at = "c";
  d.updated_at = "u";
  d.preview_state = 2;
  EXPECT_EQ(json::to_json_text(d),
            R"({"id":"d1","patientId":"p1","originalFilename":"scan \"1\".pdf",)"
            R"("storedFilename":"s.pdf","fileType":"pdf","mimeType":"application/pdf",)"
            R"("fileSize":12,"documentDate":"2024-03-05","importDate":"2024-03-06T10:00:00.000Z",)"
            R"("notes":null,"thumbnailFilename":null,"createdAt":"c","updatedAt":"u",)"
            R"("previewState":2})");
  EXPECT_EQ(read_body<records::Document>(json::to_json_text(d)), d);

  EXPECT_EQ(json::to_json_text(records::ImportResult{0, 0, {"a.jpg: unreadable"}, {}}),
            R"({"imported":0,"skipped":0,"errors":["a.jpg: unreadable"],"documentIds":[]})");
  EXPECT_EQ(json::to_json_text(records::ScenarioImportResult{2, 1, {}, 4}),
            R"({"imported":2,"skipped":1,"errors":[],"nextPosition":4})");

  const CropImageArgs crop{"p", "d", {0.1f, 0.5f, 1.0f, 0.3f, 0.0f}, std::nullopt};
  EXPECT_EQ(read_body<CropImageArgs>(json::to_json_text(crop)), crop);
}

TEST(DocumentArgs, FileQueryAcceptsOnlyTheTwoLowerCaseWords) {
  struct Case {
    const char* query;
    const char* outcome;  // "true", "false" or the refusal
  };
  const std::vector<Case> cases = {
      {"", "false"},
      {"modelView=true", "true"},
      {"modelView=false&x=1", "false"},
      {"x=%ZZ&modelView=true", "true"},
      {"model%56iew=true", "true"},
      {"modelview=true", "false"},
      {"modelView=TRUE",
       "ValidationError: invalid value for `modelView`, expected `true` or `false`"},
      {"modelView", "ValidationError: invalid value for `modelView`, expected `true` or `false`"},
      {"modelView=true&modelView=true", "ValidationError: duplicate field `modelView`"},
  };
  for (const Case& c : cases) {
    std::string result;
    const std::string refusal = keldrin::testing::outcome(
        [&] { result = read_document_file_query(c.query).model_view ? "true" : "false"; });
    EXPECT_EQ(result.empty() ? refusal : result, c.outcome) << c.query;
  }
}

}  // namespace
}  // namespace keldrin::api
