// Records of the host interface for drawing layers, model groups, search answers and pages:
// what the host writes, byte for byte, and the few of them it reads.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "api_body_cases.hpp"
#include "keldrin/core/records/annotation_object.hpp"
#include "keldrin/core/records/annotations.hpp"
#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/library.hpp"
#include "keldrin/core/records/model_group.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/records/template_records.hpp"

namespace keldrin::records {
namespace {

using apitest::BodyCase;
using apitest::expect_outcomes;
using apitest::read_body;
using apitest::read_refusal;

TEST(AnnotationRecords, RequestsReadAndAnswersWriteEveryKey) {
  const auto get = &read_refusal<GetDocumentAnnotationsArgs>;
  const auto save = &read_refusal<SaveDocumentAnnotationsArgs>;
  expect_outcomes({
      {get, R"({"patientId":"p"})", "missing field `documentId`"},
      {save, R"({"patientId":"p","documentId":"d","payload":"{}"})", "ok"},
      {save, R"(["p","d","{}"])", "ok"},
      {save, R"(["p","d"])",
       "invalid length 2, expected struct SaveDocumentAnnotationsArgs with 4 elements"},
      {save, R"({"patientId":"p","documentId":"d","payload":{"schemaVersion":1}})",
       "payload: invalid type: map, expected a string"},
      {save, R"({"patientId":"p","documentId":"d"})", "missing field `payload`"},
  });
  EXPECT_EQ(
      json::to_json_text(DocumentAnnotations{"d", "p", R"({"schemaVersion":1,"marks":[]})", "t"}),
      R"({"documentId":"d","patientId":"p","payload":"{\"schemaVersion\":1,\"marks\":[]}",)"
      R"("updatedAt":"t"})");

  AnnotationObjectComponent bare{
      "circle", "metal", std::nullopt, 0.5,          -1,           40,          2.25,
      0,        3,       std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_json_text(bare),
            R"({"symbolId":"circle","material":"metal","cx":0.5,"cy":-1.0,"width":40.0,)"
            R"("height":2.25,"angle":0.0,"z":3.0})");
  AnnotationObjectComponent drawn = bare;
  drawn.color = "#112233";
  drawn.d = "M0 0";
  drawn.opacity = 0.5;
  drawn.stroke_width = 1;
  drawn.hollow = true;
  const AnnotationObjectCollection collection{2, {{"custom:1", "Bracket", 12.5, {bare, drawn}}}};
  EXPECT_EQ(json::to_json_text(collection),
            R"({"schemaVersion":2,"objects":[{"id":"custom:1","name":"Bracket","width":12.5,)"
            R"("components":[{"symbolId":"circle","material":"metal","cx":0.5,"cy":-1.0,)"
            R"("width":40.0,"height":2.25,"angle":0.0,"z":3.0},{"symbolId":"circle",)"
            R"("material":"metal","color":"#112233","cx":0.5,"cy":-1.0,"width":40.0,)"
            R"("height":2.25,"angle":0.0,"z":3.0,"d":"M0 0","opacity":0.5,"strokeWidth":1.0,)"
            R"("hollow":true}]}]})");
  EXPECT_EQ(read_body<AnnotationObjectCollection>(json::to_json_text(collection)), collection);
  AnnotationObjectComponent unmeasured = bare;
  unmeasured.cx = std::numeric_limits<double>::quiet_NaN();
  unmeasured.width = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_json_text(unmeasured),
            R"({"symbolId":"circle","material":"metal","cx":null,"cy":-1.0,"width":null,)"
            R"("height":2.25,"angle":0.0,"z":3.0})");
  EXPECT_EQ(json::to_json_text(AnnotationSettings{{"n"}, {}}),
            R"({"exportNodeIds":["n"],"paletteColors":[]})");
}

TEST(ModelGroupRecords, SaveRefusesUnknownKeysAndAnswersWriteTheirKeys) {
  const auto save = &read_refusal<SaveModelGroupParams>;
  const auto member = &read_refusal<ModelGroupMember>;
  const auto part = &read_refusal<ModelGroupPart>;
  const std::string tail = R"("name":"G","members":[]})";
  expect_outcomes({
      {save, R"({"patientId":"p","id":null,)" + tail, "ok"},
      {save, R"({"patientId":"p","description":"x",)" + tail,
       "description: unknown field `description`, expected one of `patientId`, `id`, `name`, "
       "`members`, `expectedUpdatedAt`"},
      {save, R"({"patientId":"p","name":"G"})", "missing field `members`"},
      {save, R"(["p"])", "invalid length 1, expected struct SaveModelGroupParams with 5 elements"},
      {save, R"(["p",null,"G",[]])",
       "invalid length 4, expected struct SaveModelGroupParams with 5 elements"},
      {save, R"(["p",null,"G",[],null])", "ok"},
      {member, R"({"documentId":"d","name":"Upper"})", "missing field `parts`"},
      {member, R"({"documentId":"d","name":"Upper","parts":[]})", "ok"},
      {member, R"({"documentId":"d","name":"Upper","parts":[],"color":"red"})",
       "color: unknown field `color`, expected one of `documentId`, `name`, `sourceSha256`, "
       "`componentAlgorithm`, `parts`"},
      {part, R"({"id":"a","name":"b"})", "missing field `components`"},
      {part, R"({"id":"a","name":"b","components":[-1]})",
       "components[0]: invalid value: integer `-1`, expected u32"},
      {part, R"({"id":"a","name":"b","components":[4294967296]})",
       "components[0]: invalid value: integer `4294967296`, expected u32"},
      {part, R"({"id":"a","name":"b","components":[1.5]})",
       "components[0]: invalid type: floating point `1.5`, expected u32"},
      {part, R"({"id":"a","name":"b","components":[],"x":1})",
       "x: unknown field `x`, expected one of `id`, `name`, `components`"},
  });
  const ModelGroup group{
      "g",
      "p",
      "Set",
      {{"d1", "Upper", std::nullopt, std::nullopt, {}},
       {"d2", "Lower", std::string("ab"), std::string("cc"), {{"x", "Molar", {4294967295u, 0}}}}},
      "c",
      "u"};
  EXPECT_EQ(json::to_json_text(group),
            R"({"id":"g","patientId":"p","name":"Set","members":[{"documentId":"d1",)"
            R"("name":"Upper","sourceSha256":null,"parts":[]},{"documentId":"d2","name":"Lower",)"
            R"("sourceSha256":"ab","componentAlgorithm":"cc","parts":[{"id":"x","name":"Molar",)"
            R"("components":[4294967295,0]}]}],"createdAt":"c","updatedAt":"u"})");
  EXPECT_EQ(json::to_json_text(DocumentDerivation{"d", std::nullopt, "p", "drawing", "c"}),
            R"({"documentId":"d","sourceDocumentId":null,"patientId":"p","origin":"drawing",)"
            R"("createdAt":"c"})");
}

TEST(SearchAnswerRecords, EveryKeyIsWrittenAndMapsAreObjects) {
  PatientSearchResult patient;
  patient.patient_id = "p";
  patient.last_name = "Ü";
  patient.first_name = "A";
  patient.date_of_birth = "2000-01-01";
  patient.last_updated = "u";
  PatientSearchResponse patients{{patient}, 1, {}, std::nullopt, false};
  EXPECT_EQ(json::to_json_text(patients),
            R"({"patients":[{"patientId":"p","lastName":"Ü","firstName":"A",)"
            R"("dateOfBirth":"2000-01-01","documentCount":0,"lastUpdated":"u","patientTags":[],)"
            R"("taxonomyNodeIds":[],"phone":null,"customFieldValues":{}}],"totalPatients":1,)"
            R"("staleTaxonomyNodeIds":[],"nextCursor":null,"truncated":false})");

  DocumentSearchResult document;
  document.document_id = "d";
  document.patient_custom_field_values = {{"f1", "v"}};
  document.document_tags = {Tag{"t", "X", "document_type", "c"}};
  DocumentSearchResponse documents{{document}, 1, 1, {"gone"}, std::string("cur"), true};
  EXPECT_EQ(json::to_json_text(documents),
            R"({"documents":[{"documentId":"d","patientId":"","patientLastName":"",)"
            R"("patientFirstName":"","originalFilename":"","storedFilename":"","fileType":"",)"
            R"("documentDate":"","importDate":"","updatedAt":"","thumbnailFilename":null,)"
            R"("documentTags":[{"id":"t","name":"X","tagType":"document_type","createdAt":"c"}],)"
            R"("taxonomyNodeIds":[],"patientDateOfBirth":"","patientPhone":null,)"
            R"("patientCustomFieldValues":{"f1":"v"}}],"totalPatients":1,"totalDocuments":1,)"
            R"("staleTaxonomyNodeIds":["gone"],"nextCursor":"cur","truncated":true})");
  EXPECT_EQ(json::from_json_text<DocumentSearchResponse>(json::to_json_text(documents)), documents);
}

TEST(PageRecords, PagesWriteEveryKeyAndThePatientPageRequestIsStrict) {
  Page<LibraryDocument> last;
  EXPECT_EQ(json::to_json_text(last), R"({"items":[],"nextCursor":null,"total":null})");
  Page<std::string> counted{{"a"}, std::string("c1"), 18446744073709551615u};
  EXPECT_EQ(json::to_json_text(counted),
            R"({"items":["a"],"nextCursor":"c1","total":18446744073709551615})");

  const auto request = &read_refusal<PatientPageRequest>;
  expect_outcomes({
      {request, "{}", "ok"},
      {request, "[]", "ok"},
      {request, R"([null,10])", "ok"},
      {request, R"({"offset":0})",
       "offset: unknown field `offset`, expected one of `cursor`, `limit`, `sort`, `dir`, "
       "`quickFilter`"},
      {request, R"({"cursor":null,"cursor":"x"})", "duplicate field `cursor`"},
      {request, R"({"sort":"LastName"})",
       "sort: unknown variant `LastName`, expected one of `lastName`, `firstName`, `updatedAt`, "
       "`createdAt`, `dateOfBirth`, `documentCount`"},
      {request, R"({"dir":"DESC"})", "dir: unknown variant `DESC`, expected `asc` or `desc`"},
      {request, R"({"limit":-1})", "limit: invalid value: integer `-1`, expected u32"},
      {request, R"({"limit":1.5})", "limit: invalid type: floating point `1.5`, expected u32"},
      {request, R"({"limit":10000})", "ok"},
  });
  const PatientPageRequest full{std::string("c"), 0u, PatientSort::DocumentCount, SortDir::Desc,
                                std::string("mü")};
  EXPECT_EQ(json::to_json_text(full),
            R"({"cursor":"c","limit":0,"sort":"documentCount","dir":"desc","quickFilter":"mü"})");
  const auto back = read_body<PatientPageRequest>(json::to_json_text(full));
  EXPECT_EQ(back.sort, PatientSort::DocumentCount);
  EXPECT_EQ(back.limit, 0u);
  EXPECT_EQ(back.quick_filter, "mü");
}

}  // namespace
}  // namespace keldrin::records
