#include "keldrin/core/api/patient_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/external_links.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::api {
namespace {

using testing::BodyCase;
using testing::check_bodies;
using testing::client_round_trip;
using testing::read_back;

// Each record of a shared shape is read under its own name.
TEST(PatientArgs, EveryRecordOfAShapeNamesItselfAndReadsItsKeys) {
  struct Named {
    std::string name;
    std::string (*read)(std::string_view);
    std::string body;  // a complete body of the shape
    std::size_t fields;
  };
  const std::vector<Named> records = {
      {"ListPatientRelationsArgs", read_back<ListPatientRelationsArgs>, R"({"patientId":"p"})", 1},
      {"ListExternalLinksArgs", read_back<ListExternalLinksArgs>, R"({"patientId":"p"})", 1},
      {"ListMilestoneOverridesArgs", read_back<ListMilestoneOverridesArgs>, R"({"patientId":"p"})",
       1},
      {"GetPatientCustomFieldsArgs", read_back<GetPatientCustomFieldsArgs>, R"({"patientId":"p"})",
       1},
      {"ListDocumentsArgs", read_back<ListDocumentsArgs>, R"({"patientId":"p"})", 1},
      {"ListDocumentDerivationsArgs", read_back<ListDocumentDerivationsArgs>,
       R"({"patientId":"p"})", 1},
      {"ListModelGroupsArgs", read_back<ListModelGroupsArgs>, R"({"patientId":"p"})", 1},
      {"ListPatientLibraryDocumentsArgs", read_back<ListPatientLibraryDocumentsArgs>,
       R"({"patientId":"p"})", 1},
      {"ListPatientGroupsArgs", read_back<ListPatientGroupsArgs>, R"({"patientId":"p"})", 1},
      {"GetPatientTaxonomyArgs", read_back<GetPatientTaxonomyArgs>, R"({"patientId":"p"})", 1},
      {"ListPatientTagsArgs", read_back<ListPatientTagsArgs>, R"({"patientId":"p"})", 1},
      {"ReportPdfConversionArgs", read_back<ReportPdfConversionArgs>, R"({"patientId":"p"})", 1},
      {"ReportTemplatePreviewArgs", read_back<ReportTemplatePreviewArgs>, R"({"patientId":"p"})",
       1},
      {"DeletePatientArgs", read_back<DeletePatientArgs>, R"({"id":"i"})", 2},
      {"DeleteScenarioArgs", read_back<DeleteScenarioArgs>, R"({"id":"i"})", 2},
      {"DeleteLibraryDocumentArgs", read_back<DeleteLibraryDocumentArgs>, R"({"id":"i"})", 2},
      {"DeleteDocumentArgs", read_back<DeleteDocumentArgs>, R"({"id":"i","patientId":"p"})", 3},
      {"DeleteModelGroupArgs", read_back<DeleteModelGroupArgs>, R"({"id":"i","patientId":"p"})", 3},
      {"GetPatientArgs", read_back<GetPatientArgs>, R"({"id":"i"})", 1},
      {"DeleteRelationTypeArgs", read_back<DeleteRelationTypeArgs>, R"({"id":"i"})", 1},
      {"DeletePatientRelationArgs", read_back<DeletePatientRelationArgs>, R"({"id":"i"})", 1},
  };
  for (const Named& r : records) {
    const std::string elements = r.fields == 1 ? " element" : " elements";
    EXPECT_EQ(r.read("[]"), "refused: invalid length 0, expected struct " + r.name + " with " +
                                std::to_string(r.fields) + elements + " at line 1 column 2");
    EXPECT_EQ(r.read("7"), "refused: invalid type: integer `7`, expected struct " + r.name +
                               " at line 1 column 1");
    EXPECT_EQ(r.read(r.body).substr(0, 1), "{") << r.name << " refused " << r.read(r.body);
  }
}

TEST(PatientArgs, BodiesReadAsTheHostTakesThem) {
  check_bodies({
      // Shape A skips other keys; shape B refuses them at the key, before its value.
      {"ListDocumentsArgs", read_back<ListDocumentsArgs>, R"({"patientId":"p","extra":[{}]})",
       R"({"patientId":"p"})"},
      {"ReportPdfConversionArgs", read_back<ReportPdfConversionArgs>,
       R"({"patientId":"p","extra":)",
       "refused: extra: unknown field `extra`, expected `patientId` at line 1 column 24"},
      {"ReportTemplatePreviewArgs", read_back<ReportTemplatePreviewArgs>,
       R"({"patientId":"p","patientId":"p"})",
       "refused: duplicate field `patientId` at line 1 column 28"},
      {"ReportTemplatePreviewArgs", read_back<ReportTemplatePreviewArgs>, "{}",
       "refused: missing field `patientId` at line 1 column 2"},
      {"ListPatientRelationsArgs", read_back<ListPatientRelationsArgs>,
       R"({"patientId":"p","patientId":"p"})",
       "refused: duplicate field `patientId` at line 1 column 28"},
      {"GetPatientTaxonomyArgs", read_back<GetPatientTaxonomyArgs>, R"({"patientId":null})",
       "refused: patientId: invalid type: null, expected a string at line 1 column 17"},
      // Shape C: the time is optional in an object, but has its place in an array.
      {"DeletePatientArgs", read_back<DeletePatientArgs>, R"({"id":"i","expectedUpdatedAt":null})",
       R"({"id":"i","expectedUpdatedAt":null})"},
      {"DeletePatientArgs", read_back<DeletePatientArgs>, R"(["i"])",
       "refused: invalid length 1, expected struct DeletePatientArgs with 2 elements at line 1 "
       "column 5"},
      {"DeleteScenarioArgs", read_back<DeleteScenarioArgs>, R"(["i"])",
       "refused: invalid length 1, expected struct DeleteScenarioArgs with 2 elements at line 1 "
       "column 5"},
      {"DeleteLibraryDocumentArgs", read_back<DeleteLibraryDocumentArgs>, R"(["i",null])",
       R"({"id":"i","expectedUpdatedAt":null})"},
      {"DeletePatientArgs", read_back<DeletePatientArgs>, R"(["i","t"])",
       R"({"id":"i","expectedUpdatedAt":"t"})"},
      // Shape D: each record reads its array in its own key order.
      {"DeleteModelGroupArgs", read_back<DeleteModelGroupArgs>,
       R"({"id":"m","expectedUpdatedAt":"t"})",
       "refused: missing field `patientId` at line 1 column 34"},
      {"DeleteModelGroupArgs", read_back<DeleteModelGroupArgs>, R"(["p","m",null])",
       R"({"patientId":"p","id":"m","expectedUpdatedAt":null})"},
      {"DeleteDocumentArgs", read_back<DeleteDocumentArgs>, R"(["d","p","t"])",
       R"({"id":"d","patientId":"p","expectedUpdatedAt":"t"})"},
      {"DeleteDocumentArgs", read_back<DeleteDocumentArgs>, R"(["d","p"])",
       "refused: invalid length 2, expected struct DeleteDocumentArgs with 3 elements at line 1 "
       "column 9"},
      {"GetPatientArgs", read_back<GetPatientArgs>, R"({"id":5})",
       "refused: id: invalid type: integer `5`, expected a string at line 1 column 7"},
      // Custom fields.
      {"DeleteCustomFieldArgs", read_back<DeleteCustomFieldArgs>,
       R"({"id":"f","expectedVersion":3.0})",
       "refused: expectedVersion: invalid type: floating point `3.0`, expected i64 at line 1 "
       "column 31"},
      {"DeleteCustomFieldArgs", read_back<DeleteCustomFieldArgs>,
       R"({"id":"f","expectedVersion":9223372036854775808})",
       "refused: expectedVersion: invalid value: integer `9223372036854775808`, expected i64 at "
       "line 1 column 47"},
      {"DeleteCustomFieldArgs", read_back<DeleteCustomFieldArgs>,
       R"({"id":"f","expectedVersion":-1})", R"({"id":"f","expectedVersion":-1})"},
      {"ListCustomFieldsArgs", read_back<ListCustomFieldsArgs>,
       R"({"scope":"patient","x":[{"a":[1]},{}]})", R"({"scope":"patient"})"},
      {"ListCustomFieldsArgs", read_back<ListCustomFieldsArgs>, "{}",
       "refused: missing field `scope` at line 1 column 2"},
      {"SetPatientCustomFieldsArgs", read_back<SetPatientCustomFieldsArgs>,
       R"({"patientId":"p","values":[],"expectedVersion":4})",
       R"({"patientId":"p","values":[],"expectedVersion":4})"},
      {"SetPatientCustomFieldsArgs", read_back<SetPatientCustomFieldsArgs>,
       R"({"patientId":"p","values":[["f","v"],{"value":"w","fieldId":"g"}],"expectedVersion":4})",
       R"({"patientId":"p","values":[{"fieldId":"f","value":"v"},{"fieldId":"g","value":"w"}],)"
       R"("expectedVersion":4})"},
      {"SetPatientCustomFieldsArgs", read_back<SetPatientCustomFieldsArgs>,
       R"({"patientId":"p","values":null,"expectedVersion":4})",
       "refused: values: invalid type: null, expected a sequence at line 1 column 30"},
      {"SetPatientCustomFieldsArgs", read_back<SetPatientCustomFieldsArgs>,
       R"({"patientId":"p","values":[{"fieldId":"f"}],"expectedVersion":4})",
       "refused: values[0]: missing field `value` at line 1 column 42"},
      // Milestones and external links.
      {"SetMilestoneOverrideArgs", read_back<SetMilestoneOverrideArgs>,
       R"({"patientId":"p","nodeId":"n","role":"initial"})",
       R"({"patientId":"p","nodeId":"n","role":"initial","documentId":null})"},
      {"SetMilestoneOverrideArgs", read_back<SetMilestoneOverrideArgs>, R"(["p","n","last"])",
       "refused: invalid length 3, expected struct SetMilestoneOverrideArgs with 4 elements at "
       "line 1 column 16"},
      {"ClearMilestoneOverrideArgs", read_back<ClearMilestoneOverrideArgs>,
       R"({"patientId":"p","role":"first","nodeId":"n"})",
       R"({"patientId":"p","nodeId":"n","role":"first"})"},
      {"ResolveExternalLinkArgs", read_back<ResolveExternalLinkArgs>,
       R"({"system":"s","instance":"i"})",
       "refused: missing field `externalId` at line 1 column 29"},
      {"UnlinkExternalPatientArgs", read_back<UnlinkExternalPatientArgs>, R"(["p","l"])",
       R"({"patientId":"p","linkId":"l"})"},
  });
}

TEST(PatientRequests, SharedRequestRecordsReadAsTheHostTakesThem) {
  using records::CreateCustomFieldRequest;
  using records::CreatePatientRequest;
  using records::CreateRelationTypeRequest;
  using records::UpdateCustomFieldRequest;
  using records::UpdatePatientRequest;
  using records::UpdateRelationTypeRequest;
  check_bodies({
      {"CreatePatientRequest", read_back<CreatePatientRequest>,
       R"({"lastName":"L","firstName":"F"})",
       "refused: missing field `dateOfBirth` at line 1 column 32"},
      {"CreatePatientRequest", read_back<CreatePatientRequest>,
       R"({"lastName":"L","firstName":"F","dateOfBirth":null})",
       "refused: dateOfBirth: invalid type: null, expected a string at line 1 column 50"},
      {"CreatePatientRequest", read_back<CreatePatientRequest>,
       R"({"lastName":"L","firstName":"F","dateOfBirth":"","middleName":"M","phone":"1"})",
       R"({"lastName":"L","firstName":"F","dateOfBirth":"","phone":"1","email":null,)"
       R"("address":null,"referringPractitioner":null,"notes":null,"gender":null,)"
       R"("insuranceId":null})"},
      {"CreatePatientRequest", read_back<CreatePatientRequest>, R"(["L","F",""])",
       "refused: invalid length 3, expected struct CreatePatientRequest with 10 elements at line "
       "1 column 12"},
      // The update: only id and updatedAt are needed; "keep" is left out when written.
      {"UpdatePatientRequest", read_back<UpdatePatientRequest>, R"({"id":"i","updatedAt":"t"})",
       R"({"id":"i","updatedAt":"t"})"},
      {"UpdatePatientRequest", read_back<UpdatePatientRequest>,
       R"({"id":"i","lastName":null,"phone":null,"email":"e","updatedAt":"t"})",
       R"({"id":"i","phone":null,"email":"e","updatedAt":"t"})"},
      {"UpdatePatientRequest", read_back<UpdatePatientRequest>,
       R"({"id":"i","expectedUpdatedAt":"t"})",
       "refused: missing field `updatedAt` at line 1 column 34"},
      {"UpdatePatientRequest", read_back<UpdatePatientRequest>,
       R"({"id":"i","phone":null,"phone":)",
       "refused: duplicate field `phone` at line 1 column 30"},
      {"UpdatePatientRequest", read_back<UpdatePatientRequest>,
       R"(["i",null,"F",null,null,"e",null,null,null,null,null,"t"])",
       R"({"id":"i","firstName":"F","phone":null,"email":"e","address":null,)"
       R"("referringPractitioner":null,"notes":null,"gender":null,"insuranceId":null,)"
       R"("updatedAt":"t"})"},
      {"UpdatePatientRequest", read_back<UpdatePatientRequest>, R"(["i","t"])",
       "refused: invalid length 2, expected struct UpdatePatientRequest with 12 elements at line "
       "1 column 9"},
      // Relation types.
      {"CreateRelationTypeRequest", read_back<CreateRelationTypeRequest>,
       R"({"forwardLabel":"a","reverseLabel":"b"})",
       "refused: missing field `isSymmetric` at line 1 column 39"},
      {"CreateRelationTypeRequest", read_back<CreateRelationTypeRequest>,
       R"({"forwardLabel":"a","isSymmetric":true})",
       "refused: missing field `reverseLabel` at line 1 column 39"},
      {"UpdateRelationTypeRequest", read_back<UpdateRelationTypeRequest>,
       R"({"id":"r","expectedVersion":2,"forwardLabel":null})",
       R"({"id":"r","expectedVersion":2})"},
      {"UpdateRelationTypeRequest", read_back<UpdateRelationTypeRequest>,
       R"(["r",2,null,"b",null,false,null])",
       R"({"id":"r","expectedVersion":2,"reverseLabel":"b","isActive":false})"},
      {"UpdateRelationTypeRequest", read_back<UpdateRelationTypeRequest>, R"(["r",2])",
       R"({"id":"r","expectedVersion":2})"},
      {"UpdateRelationTypeRequest", read_back<UpdateRelationTypeRequest>, R"(["r"])",
       "refused: invalid length 1, expected struct UpdateRelationTypeRequest with 7 elements at "
       "line 1 column 5"},
      {"UpdateRelationTypeRequest", read_back<UpdateRelationTypeRequest>,
       R"({"id":"r","expectedVersion":"2"})",
       R"(refused: expectedVersion: invalid type: string "2", expected i64 at line 1 column 31)"},
      {"CreatePatientRelationRequest", read_back<records::CreatePatientRelationRequest>,
       R"(["r","a"])",
       "refused: invalid length 2, expected struct CreatePatientRelationRequest with 3 elements "
       "at line 1 column 9"},
      // Custom field definitions: no options and an empty list stay apart.
      {"CreateCustomFieldRequest", read_back<CreateCustomFieldRequest>,
       R"({"label":"l","fieldType":"select","scope":"patient"})",
       R"({"label":"l","fieldType":"select","scope":"patient","options":null})"},
      {"CreateCustomFieldRequest", read_back<CreateCustomFieldRequest>,
       R"(["l","select","patient"])",
       R"({"label":"l","fieldType":"select","scope":"patient","options":null})"},
      {"CreateCustomFieldRequest", read_back<CreateCustomFieldRequest>,
       R"({"label":"l","fieldType":"select","scope":"patient","options":[]})",
       R"({"label":"l","fieldType":"select","scope":"patient","options":[]})"},
      {"CreateCustomFieldRequest", read_back<CreateCustomFieldRequest>,
       R"({"label":"l","fieldType":"select","scope":"patient","options":"a"})",
       R"(refused: options: invalid type: string "a", expected a sequence at line 1 column 65)"},
      {"UpdateCustomFieldRequest", read_back<UpdateCustomFieldRequest>,
       R"({"label":"l","expectedVersion":1})", "refused: missing field `id` at line 1 column 33"},
      {"UpdateCustomFieldRequest", read_back<UpdateCustomFieldRequest>,
       R"({"id":"f","label":"l","expectedVersion":1})",
       "refused: missing field `displayOrder` at line 1 column 42"},
  });
}

TEST(PatientAnswers, WrittenWithEveryKeyInOrder) {
  records::Patient patient;
  patient.id = "p";
  patient.last_name = "Łukasz \"Ł\"";
  patient.first_name = "A/B";
  patient.created_at = "c";
  patient.updated_at = "t";
  patient.notes = "line\none\ttab\x01";
  records::RelationType preset;
  preset.id = "r";
  preset.builtin_key = "sibling";
  preset.is_symmetric = true;
  preset.display_order = 1;
  preset.source_entity_type = "patient";
  preset.target_entity_type = "patient";
  preset.version = 1;
  preset.created_at = "c";
  preset.updated_at = "t";
  records::PatientRelationView seen{"rel", "r", std::nullopt, "Parent of", "Child of",   false, "a",
                                    "b",   "a", "Doe",        "Jo",        std::nullopt, "c"};
  records::CustomFieldDefinition field{"f", "Chart", "text", "patient", std::nullopt, 2, false, 5};
  records::ExternalLink link{"l", "pms", "main", "42", "p", std::nullopt, "c"};
  records::MilestoneOverride suppressed{"n", "last", std::nullopt};

  const std::vector<std::pair<std::string, std::string>> cases = {
      // 15 keys; absent texts as null, texts escaped only where they must be.
      {client_round_trip(patient),
       R"({"id":"p","lastName":"Łukasz \"Ł\"","firstName":"A/B","dateOfBirth":"",)"
       R"("phone":null,"email":null,"address":null,"referringPractitioner":null,)"
       R"("notes":"line\none\ttab\u0001","gender":null,"insuranceId":null,"createdAt":"c",)"
       R"("updatedAt":"t","documentCount":0,"tags":[]})"},
      {client_round_trip(preset),
       R"({"id":"r","builtinKey":"sibling","forwardLabel":null,"reverseLabel":null,)"
       R"("isSymmetric":true,"isActive":true,"displayOrder":1,"sourceEntityType":"patient",)"
       R"("targetEntityType":"patient","version":1,"createdAt":"c","updatedAt":"t"})"},
      {client_round_trip(seen),
       R"({"id":"rel","relationTypeId":"r","builtinKey":null,"forwardLabel":"Parent of",)"
       R"("reverseLabel":"Child of","isSymmetric":false,"sourcePatientId":"a",)"
       R"("targetPatientId":"b","otherPatientId":"a","otherLastName":"Doe",)"
       R"("otherFirstName":"Jo","otherDateOfBirth":null,"createdAt":"c"})"},
      {client_round_trip(records::PatientRelation{"rel", "r", "a", "b", "c"}),
       R"({"id":"rel","relationTypeId":"r","sourcePatientId":"a","targetPatientId":"b",)"
       R"("createdAt":"c"})"},
      {client_round_trip(field),
       R"({"id":"f","label":"Chart","fieldType":"text","scope":"patient","options":null,)"
       R"("displayOrder":2,"isSystem":false,"version":5})"},
      {client_round_trip(link),
       R"({"id":"l","system":"pms","instance":"main","externalId":"42","patientId":"p",)"
       R"("label":null,"createdAt":"c"})"},
      {client_round_trip(std::vector<records::MilestoneOverride>{suppressed}),
       R"([{"nodeId":"n","role":"last","documentId":null}])"},
      {client_round_trip(std::vector<records::MilestoneOverride>{}), "[]"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace keldrin::api
