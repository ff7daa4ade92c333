// The host interface's records of the practice library and of import scenarios.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_body_cases.hpp"
#include "keldrin/core/api/library_args.hpp"
#include "keldrin/core/api/scenario_args.hpp"
#include "keldrin/core/records/library.hpp"
#include "keldrin/core/records/scenarios.hpp"
#include "keldrin/core/records/taxonomy.hpp"

namespace keldrin::api {
namespace {

using apitest::BodyCase;
using apitest::expect_outcomes;
using apitest::read_body;
using apitest::read_refusal;

TEST(LibraryArgs, BodiesReadOrFailWithTheReadersMessage) {
  const auto get = &read_refusal<records::GetLibraryTaxonomyArgs>;
  const auto set = &read_refusal<records::SetLibraryTaxonomyArgs>;
  const auto link = &read_refusal<LibraryLinkArgs>;
  const auto page = &read_refusal<records::ListLibraryDocumentsPageArgs>;
  const auto search = &read_refusal<SearchLibraryContentArgs>;
  expect_outcomes({
      {get, "{}", "missing field `libraryDocumentId`"},
      {get, "[]", "invalid length 0, expected struct GetLibraryTaxonomyArgs with 1 element"},
      {get, R"(["x"])", "ok"},
      // A key in another case is another key: skipped, and the record then lacks its own.
      {get, R"({"LibraryDocumentId":"x"})", "missing field `libraryDocumentId`"},
      {get, R"({"libraryDocumentId":"a","libraryDocumentId":"b"})",
       "duplicate field `libraryDocumentId`"},
      {get, R"({"libraryDocumentId":7})",
       "libraryDocumentId: invalid type: integer `7`, expected a string"},
      {get, R"("x")", "invalid type: string \"x\", expected struct GetLibraryTaxonomyArgs"},
      {set, R"({"libraryDocumentId":"l","nodeIds":[],"expectedVersion":3})", "ok"},
      {set, R"({"libraryDocumentId":"l","nodeIds":null,"expectedVersion":3})",
       "nodeIds: invalid type: null, expected a sequence"},
      {set, R"({"libraryDocumentId":"l","nodeIds":[],"expectedVersion":"3"})",
       "expectedVersion: invalid type: string \"3\", expected i64"},
      {set, R"({"libraryDocumentId":"l","nodeIds":[],"expectedVersion":3.0})",
       "expectedVersion: invalid type: floating point `3.0`, expected i64"},
      {set, R"({"libraryDocumentId":"l","expectedVersion":3})", "missing field `nodeIds`"},
      {set, R"(["l",[]])",
       "invalid length 2, expected struct SetLibraryTaxonomyArgs with 3 elements"},
      {link, R"({"libraryDocumentId":"l"})", "missing field `patientId`"},
      {link, R"(["l","p"])", "ok"},
      {page, "{}", "ok"},
      {page, R"({"cursor":null,"offset":5})", "ok"},
      {page, "[]",
       "invalid length 0, expected struct ListLibraryDocumentsPageArgs with 2 elements"},
      {page, "[null,null]", "ok"},
      {page, R"({"limit":-1})", "limit: invalid value: integer `-1`, expected u32"},
      {page, R"({"limit":20.5})", "limit: invalid type: floating point `20.5`, expected u32"},
      {search, "{}", "missing field `query`"},
      {search, R"({"query":"a","query":"b"})", "duplicate field `query`"},
  });
}

TEST(LibraryArgs, LibraryDocumentWritesAllFifteenKeys) {
  records::LibraryDocument doc;
  doc.id = "l1";
  doc.title = "Guide";
  doc.original_filename = "g.pdf";
  doc.stored_filename = "s";
  doc.file_type = "pdf";
  doc.mime_type = "application/pdf";
  doc.file_size = 5;
  doc.content_hash = "h";
  doc.created_at = "c";
  doc.updated_at = "u";
  doc.tagging_version = 2;
  doc.link_count = 3;
  EXPECT_EQ(json::to_json_text(doc),
            R"({"id":"l1","title":"Guide","originalFilename":"g.pdf","storedFilename":"s",)"
            R"("fileType":"pdf","mimeType":"application/pdf","fileSize":5,"contentHash":"h",)"
            R"("notes":null,"thumbnailFilename":null,"createdAt":"c","updatedAt":"u",)"
            R"("taggingVersion":2,"linkCount":3,"taxonomyNodeIds":[]})");
  doc.notes = "n";
  doc.taxonomy_node_ids = {"a", "b"};
  EXPECT_EQ(read_body<records::LibraryDocument>(json::to_json_text(doc)), doc);
  const records::ListLibraryDocumentsPageArgs first{};
  EXPECT_EQ(json::to_json_text(first), R"({"cursor":null,"limit":null})");
  EXPECT_EQ(read_body<records::ListLibraryDocumentsPageArgs>(json::to_json_text(first)), first);
}

TEST(ScenarioArgs, BodiesReadOrFailWithTheReadersMessage) {
  const auto create = &read_refusal<records::CreateScenarioArgs>;
  const auto update = &read_refusal<records::UpdateScenarioArgs>;
  const auto get = &read_refusal<records::GetScenarioArgs>;
  const auto upload = &read_refusal<UploadScenarioRequest>;
  const std::string position =
      R"({"rotation":0,"flipHorizontal":false,"flipVertical":false,"nodeIds":[]})";
  expect_outcomes({
      {create, R"({"name":"Series","positions":[],"description":"x"})", "ok"},
      {create,
       R"({"name":"S","positions":[)" + position + "," + position +
           R"(,{"rotation":90.5,"flipHorizontal":false,"flipVertical":false,"nodeIds":[]}]})",
       "positions[2].rotation: invalid type: floating point `90.5`, expected i32"},
      {create,
       R"({"name":"S","positions":[{"rotation":2147483648,"flipHorizontal":false,"flipVertical":false,"nodeIds":[]}]})",
       "positions[0].rotation: invalid value: integer `2147483648`, expected i32"},
      {create,
       R"({"name":"S","positions":[)" + position +
           R"(,{"rotation":0,"flipHorizontal":false,"flipVertical":false}]})",
       "positions[1]: missing field `nodeIds`"},
      {create,
       R"({"name":"S","positions":[{"rotation":45,"flipHorizontal":false,"flipVertical":false,"nodeIds":[1]}]})",
       "positions[0].nodeIds[0]: invalid type: integer `1`, expected a string"},
      {create, R"({"name":"S","positions":null})",
       "positions: invalid type: null, expected a sequence"},
      {create, R"(["S"])", "invalid length 1, expected struct CreateScenarioArgs with 2 elements"},
      {update, R"({"id":"s","name":"S","positions":[],"expectedUpdatedAt":null})",
       "expectedUpdatedAt: invalid type: null, expected a string"},
      {update, R"({"id":"s","name":"S","positions":[]})", "missing field `expectedUpdatedAt`"},
      {update, R"(["s","S",[],"t"])", "ok"},
      {get, "[]", "invalid length 0, expected struct GetScenarioArgs with 1 element"},
      {upload, R"({"patientId":"p","scenarioId":"s","startPosition":0,"files":[]})", "ok"},
      {upload, R"({"patientId":"p","scenarioId":"s","startPosition":-1,"files":[]})",
       "startPosition: invalid value: integer `-1`, expected u64"},
      {upload, R"({"patientId":"p","scenarioId":"s","startPosition":0,"files":[{"filename":"a"}]})",
       "files[0]: missing field `contentB64`"},
      {upload, R"(["p","s",1])",
       "invalid length 3, expected struct UploadScenarioRequest with 4 elements"},
  });
  const auto args = read_body<records::CreateScenarioArgs>(
      R"({"name":"S","positions":[[180,true,false,["n1","n2"]]]})");
  ASSERT_EQ(args.positions.size(), 1u);
  EXPECT_EQ(args.positions[0], (records::CreatePositionRequest{180, true, false, {"n1", "n2"}}));
  const auto upload_args = read_body<UploadScenarioRequest>(
      R"({"patientId":"p","scenarioId":"s","startPosition":3,)"
      R"("files":[{"filename":"a.jpg","contentB64":"AA==","modifiedMs":null}]})");
  EXPECT_EQ(upload_args.start_position, 3u);
  ASSERT_EQ(upload_args.files.size(), 1u);
  EXPECT_EQ(upload_args.files[0].content_b64, "AA==");
}

TEST(ScenarioArgs, ScenarioWritesEveryKeyWithNestedPositionsAndTags) {
  records::ImportScenario empty;
  empty.id = "s1";
  empty.name = "Intraoral";
  empty.created_at = "c";
  empty.updated_at = "u";
  EXPECT_EQ(json::to_json_text(empty),
            R"({"id":"s1","name":"Intraoral","positionCount":0,"createdBy":null,"createdAt":"c",)"
            R"("updatedAt":"u","positions":[]})");

  records::ImportScenario full = empty;
  full.position_count = 1;
  full.created_by = "dr";
  full.positions.push_back({"p1", "s1", 1, -90, true, false, {{"n1", "Front"}}});
  EXPECT_EQ(json::to_json_text(full),
            R"({"id":"s1","name":"Intraoral","positionCount":1,"createdBy":"dr","createdAt":"c",)"
            R"("updatedAt":"u","positions":[{"id":"p1","scenarioId":"s1","positionOrder":1,)"
            R"("rotation":-90,"flipHorizontal":true,"flipVertical":false,)"
            R"("tags":[{"nodeId":"n1","nodeName":"Front"}]}]})");
  EXPECT_EQ(read_body<records::ImportScenario>(json::to_json_text(full)), full);
}

}  // namespace
}  // namespace keldrin::api
