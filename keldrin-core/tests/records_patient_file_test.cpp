#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"

namespace keldrin::records {
namespace {

std::vector<std::string> keys_of(const std::string& json_text) {
  std::vector<std::string> keys;
  const json::Value parsed = json::parse(json_text);
  for (const auto& m : parsed.members()) keys.push_back(m.key);
  return keys;
}

template <class T>
std::string read_error(std::string_view text) {
  try {
    json::from_json_text<T>(text);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "no error";
}

PatientPayload names_only() {
  return {"M\xc3\xbcller", "Anna", "1980-02-29", {}, {}, {}, {}, {}, {}, {}};
}

DocPayload plain_document(std::string source_id) {
  DocPayload d;
  d.source_id = std::move(source_id);
  d.original_filename = "scan.jpg";
  d.file_type = "jpg";
  d.mime_type = "image/jpeg";
  d.file_size = 12;
  d.document_date = "2024-01-02";
  d.import_date = "2024-01-02T03:04:05.006Z";
  d.original_ext = "jpg";
  d.original_blob = {0, "ab", 12};
  return d;
}

// A manifest with every member holding something, so a round trip touches every record.
Manifest rich_manifest() {
  Manifest m;
  m.format_version = 3;
  m.created_at = "2025-03-07T14:05:09.120Z";
  m.source_contract_version = 24;
  m.payload_sha256 = std::string(64, 'a');
  m.patient = {"Doe",       "Jane", "1970-01-01", "+41 1", "j@x", "Street 1\nTown",
               "Dr. \"X\"", "",     "f",          "I-1"};
  DocPayload doc = plain_document("d1");
  doc.notes = "tab\there";
  doc.thumbnail_ext = "webp";
  doc.thumbnail_blob = BlobRef{1, "cd", 4294967296ull};
  doc.tags = {"t1"};
  doc.taxonomy_node_ids = {"n1", "n2"};
  doc.time_tags = {{"c1", 0}, {"c1", -2}};
  doc.annotation = DocAnnotationPayload{R"({"schemaVersion":1,"marks":[]})"};
  doc.derived_from = DocDerivationPayload{std::nullopt, "cephalo"};
  m.documents = {doc, plain_document("d2")};
  m.tags = {{"t1", "Implant", "clinical", "associated"}};
  m.patient_tags = {"t1"};
  m.taxonomy_nodes = {{"n1", "r", "patient", {"Root", "Child"}, true}};
  m.patient_taxonomy = {{"n1", {11, 11, 99}}, {"n2", {}}};
  m.custom_fields = {{"f1", "Colour", "select", "patient", std::vector<std::string>{"a", "b"}},
                     {"f2", "Note", "text", "patient", std::nullopt},
                     {"f3", "Empty", "select", "document", std::vector<std::string>{}}};
  m.custom_field_values = {{"f1", "a"}};
  m.time_categories = {{"c1", "Visit", {"n1"}}};
  m.patient_relations = {
      {"sibling", std::nullopt, std::nullopt, true, false, "Doe", "John", "1972-05-05"}};
  m.milestone_overrides = {{"n1", "initial", "d1"}, {"n1", "last", std::nullopt}};
  ModelGroupMember member;
  member.document_id = "d1";
  member.name = "Upper";
  member.parts = {{"p1", "Crown", {0, 4294967295u}}};
  m.model_groups = {{"Set", {member}}};
  return m;
}

TEST(PatientFileRecords, ManifestLeavesOutEmptyOverridesAndModelGroups) {
  Manifest m = rich_manifest();
  m.milestone_overrides.clear();
  m.model_groups.clear();
  m.time_categories.clear();
  m.patient_relations.clear();
  const std::vector<std::string> fourteen = {"formatVersion",
                                             "createdAt",
                                             "sourceContractVersion",
                                             "payloadSha256",
                                             "patient",
                                             "documents",
                                             "tags",
                                             "patientTags",
                                             "taxonomyNodes",
                                             "patientTaxonomy",
                                             "customFields",
                                             "customFieldValues",
                                             "timeCategories",
                                             "patientRelations"};
  const std::string written = json::to_json_text(m);
  EXPECT_EQ(keys_of(written), fourteen) << written;
  EXPECT_NE(written.find(R"("timeCategories":[],"patientRelations":[]})"), std::string::npos);

  m.model_groups = rich_manifest().model_groups;
  auto fifteen = fourteen;
  fifteen.push_back("modelGroups");
  EXPECT_EQ(keys_of(json::to_json_text(m)), fifteen);

  m.milestone_overrides = rich_manifest().milestone_overrides;
  auto sixteen = fourteen;
  sixteen.push_back("milestoneOverrides");
  sixteen.push_back("modelGroups");
  EXPECT_EQ(keys_of(json::to_json_text(m)), sixteen);
}

TEST(PatientFileRecords, SmallRecordsWriteTheirExactCompactForm) {
  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  };
  DeltaPatientEntry bare_entry{names_only(), {}, {}, {}};
  BaselineJson baseline{1, {{"z/b.bin", {5, 1700000000000}}, {"A.bin", {0, 0}}, {"a", {1, 2}}}};
  const Case cases[] = {
      {"patient with names only", json::to_json_text(names_only()),
       "{\"lastName\":\"M\xc3\xbcller\",\"firstName\":\"Anna\",\"dateOfBirth\":\"1980-02-29\","
       R"("phone":null,"email":null,"address":null,"referringPractitioner":null,"notes":null,)"
       R"("gender":null,"insuranceId":null})"},
      {"document without thumbnail, layer and origin", json::to_json_text(plain_document("d9")),
       R"({"sourceId":"d9","originalFilename":"scan.jpg","fileType":"jpg","mimeType":"image/jpeg",)"
       R"("fileSize":12,"documentDate":"2024-01-02","importDate":"2024-01-02T03:04:05.006Z",)"
       R"("notes":null,"originalExt":"jpg","thumbnailExt":null,)"
       R"("originalBlob":{"index":0,"sha256":"ab","len":12},"thumbnailBlob":null,)"
       R"("tags":[],"taxonomyNodeIds":[],"timeTags":[]})"},
      {"delta entry without overrides and groups", json::to_json_text(bare_entry),
       "{\"patient\":{\"lastName\":\"M\xc3\xbcller\",\"firstName\":\"Anna\","
       R"("dateOfBirth":"1980-02-29","phone":null,"email":null,"address":null,)"
       R"("referringPractitioner":null,"notes":null,"gender":null,"insuranceId":null},)"
       R"("documents":[]})"},
      {"baseline in byte order of its keys", json::to_json_text(baseline),
       R"({"version":1,"stamps":{"A.bin":{"size":0,"mtime":0},"a":{"size":1,"mtime":2},)"
       R"("z/b.bin":{"size":5,"mtime":1700000000000}}})"},
      {"duplicate summary",
       json::to_json_text(DuplicatePatientSummary{"p1", "Doe", "Jane", "1970-01-01", "c", 7}),
       R"({"id":"p1","lastName":"Doe","firstName":"Jane","dateOfBirth":"1970-01-01",)"
       R"("createdAt":"c","documentCount":7})"},
      {"merge counts", json::to_json_text(MergeCounts{3, 4}),
       R"({"documentsNew":3,"documentsIdentical":4})"},
      {"relation stub", json::to_json_text(rich_manifest().patient_relations.front()),
       R"({"builtinKey":"sibling","forwardLabel":null,"reverseLabel":null,"isSymmetric":true,)"
       R"("patientIsSource":false,"otherLastName":"Doe","otherFirstName":"John",)"
       R"("otherDateOfBirth":"1972-05-05"})"},
      {"custom field with and without choices", json::to_json_text(rich_manifest().custom_fields),
       R"([{"sourceId":"f1","label":"Colour","fieldType":"select","scope":"patient",)"
       R"("options":["a","b"]},{"sourceId":"f2","label":"Note","fieldType":"text",)"
       R"("scope":"patient","options":null},{"sourceId":"f3","label":"Empty",)"
       R"("fieldType":"select","scope":"document","options":[]}])"},
      {"model group member without digest", json::to_json_text(rich_manifest().model_groups),
       R"([{"name":"Set","members":[{"documentId":"d1","name":"Upper","sourceSha256":null,)"
       R"("parts":[{"id":"p1","name":"Crown","components":[0,4294967295]}]}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

  const std::string full_doc = json::to_json_text(rich_manifest().documents.front());
  const auto keys = keys_of(full_doc);
  ASSERT_EQ(keys.size(), 17u);
  EXPECT_EQ(keys[15], "annotation");
  EXPECT_EQ(keys[16], "derivedFrom");
  EXPECT_NE(full_doc.find(R"("derivedFrom":{"sourceDocumentSourceId":null,"origin":"cephalo"})"),
            std::string::npos)
      << full_doc;
}

TEST(PatientFileRecords, ManifestsReadBackToTheSameBytes) {
  const std::string manifest = json::to_json_text(rich_manifest());
  EXPECT_EQ(json::to_json_text(json::from_json_text<Manifest>(manifest)), manifest);

  DeltaManifest delta;
  delta.format_version = 2;
  delta.created_at = "c";
  delta.source_contract_version = 24;
  delta.window_from = "2025-01-01T00:00:00.000Z";
  delta.window_to = "2025-02-01T00:00:00.000Z";
  delta.patients = {
      {rich_manifest().patient, rich_manifest().documents, rich_manifest().milestone_overrides, {}},
      {names_only(), {}, {}, rich_manifest().model_groups}};
  delta.tags = rich_manifest().tags;
  delta.taxonomy_nodes = rich_manifest().taxonomy_nodes;
  const std::string written = json::to_json_text(delta);
  EXPECT_NE(written.find(R"("timeCategories":[]})"), std::string::npos);
  EXPECT_EQ(json::to_json_text(json::from_json_text<DeltaManifest>(written)), written);

  // The empty-by-default lists that the first entry leaves out read back as empty.
  auto back = json::from_json_text<DeltaManifest>(written);
  EXPECT_TRUE(back.patients[0].model_groups.empty());
  EXPECT_EQ(back.patients[0].milestone_overrides.size(), 2u);
  EXPECT_FALSE(back.patients[0].milestone_overrides[1].document_source_id);
  EXPECT_EQ(back.patients[1].model_groups.size(), 1u);
}

TEST(PatientFileRecords, ReadingFollowsThePresenceRulesOfEachKey) {
  // The keys every manifest must have, followed by whatever a case adds.
  const std::string head =
      R"({"formatVersion":2,"createdAt":"c","sourceContractVersion":24,"payloadSha256":"",)"
      R"("patient":{"lastName":"a","firstName":"b","dateOfBirth":"d"},"documents":[],"tags":[],)"
      R"("patientTags":[],"taxonomyNodes":[],"patientTaxonomy":[],"customFields":[],)"
      R"("customFieldValues":[])";
  // A document without `fileSize` and `originalBlob`, and one with them.
  const std::string doc_base =
      R"({"sourceId":"d","originalFilename":"o","fileType":"jpg","mimeType":"m",)"
      R"("documentDate":"x","importDate":"y","originalExt":"jpg","tags":[],"taxonomyNodeIds":[])";
  const std::string doc_head = doc_base + R"(,"fileSize":1,"originalBlob":[0,"s",1])";
  auto with_doc = [&](const std::string& doc) {
    return head.substr(0, head.find(R"("documents":[])")) + R"("documents":[)" + doc + "]" +
           head.substr(head.find(R"("documents":[])") + 14) + "}";
  };
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {head + "}", "no error"},
      {head + R"(,"unknown":{"x":[1,{"y":null}]}})", "no error"},
      {head + R"(,"timeCategories":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"patientRelations":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"milestoneOverrides":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"modelGroups":null})", "invalid type: null, expected a sequence"},
      {head + R"(,"tags":[]})", "duplicate field `tags`"},
      {R"({"formatVersion":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"formatVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"formatVersion":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {with_doc(doc_head + "}"), "no error"},
      {with_doc(doc_head + R"(,"timeTags":null})"), "invalid type: null, expected a sequence"},
      {with_doc(doc_head + R"(,"annotation":null,"derivedFrom":null,"notes":null})"), "no error"},
      {with_doc(doc_head + R"(,"notes":null,"notes":"x"})"), "duplicate field `notes`"},
      {with_doc(doc_base + R"(,"fileSize":1})"), "missing field `originalBlob`"},
      {with_doc(doc_base + R"(,"fileSize":1,"originalBlob":null})"),
       "invalid type: null, expected struct BlobRef"},
      {with_doc(R"({"sourceid":"d"})"), "missing field `sourceId`"},
      {with_doc(doc_base + R"(,"fileSize":1.0,"originalBlob":[0,"s",1]})"),
       "invalid type: floating point `1.0`, expected i64"},
      {with_doc(doc_base + R"(,"fileSize":1e3,"originalBlob":[0,"s",1]})"),
       "invalid type: floating point `1000.0`, expected i64"},
      {with_doc(doc_head + R"(,"thumbnailBlob":{"index":4294967296,"sha256":"s","len":1}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_doc(doc_head + R"(,"timeTags":[{"categorySourceId":"c","number":3.0}]})"),
       "invalid type: floating point `3.0`, expected i64"},
      {with_doc(doc_head + R"(,"derivedFrom":{"sourceDocumentSourceId":"x"}})"),
       "missing field `origin`"},
      {head + R"(,"milestoneOverrides":[{"nodeSourceId":"n","documentSourceId":null}]})",
       "missing field `role`"},
      {head + R"(,"modelGroups":[{"name":"g","members":[{"documentId":"d","name":"n",)"
              R"("parts":[],"colour":"red"}]}]})",
       "unknown field `colour`, expected one of `documentId`, `name`, `sourceSha256`, "
       "`componentAlgorithm`, `parts`"},
      {R"({"formatVersion":2,"patient":["a","b"]})",
       "invalid length 2, expected struct PatientPayload with 10 elements"},
      {R"({"formatVersion":2,"patient":["a","b","d"]})",
       "invalid length 3, expected struct PatientPayload with 10 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<Manifest>(c.input), c.message) << c.input;
  }

  auto m = json::from_json_text<Manifest>(head + "}");
  EXPECT_TRUE(m.time_categories.empty());
  EXPECT_TRUE(m.patient_relations.empty());
  auto with_null_thumb = json::from_json_text<Manifest>(
      with_doc(doc_base + R"(,"thumbnailBlob":null,"fileSize":-1,"notes":"",)"
                          R"("originalBlob":{"index":0,"sha256":"s","len":1}})"));
  EXPECT_FALSE(with_null_thumb.documents[0].thumbnail_blob);
  EXPECT_EQ(with_null_thumb.documents[0].file_size, -1);
  ASSERT_TRUE(with_null_thumb.documents[0].notes);
  EXPECT_EQ(*with_null_thumb.documents[0].notes, "");

  EXPECT_EQ(read_error<DeltaManifest>(
                R"({"formatVersion":2,"createdAt":"c","sourceContractVersion":24,)"
                R"("payloadSha256":"","windowFrom":"a","windowTo":"b","patients":[],"tags":[],)"
                R"("taxonomyNodes":[]})"),
            "missing field `timeCategories`");
}

TEST(PatientFileRecords, PositionalFormNeedsEveryMemberUpToTheTrailingDefaults) {
  const std::string doc13 = R"(["d","o","jpg","m",1,"x","y",null,"jpg",null,[0,"s",1],null,[]])";
  const std::string doc14 =
      R"(["d","o","jpg","m",1,"x","y",null,"jpg",null,[0,"s",1],null,[],["n"]])";
  const std::string doc18 =
      R"(["d","o","jpg","m",1,"x","y",null,"jpg",null,[0,"s",1],null,[],["n"],[],null,null,1])";
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {doc13, "invalid length 13, expected struct DocPayload with 17 elements"},
      {doc14, "no error"},
      {doc18, "invalid length 18, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<DocPayload>(c.input), c.message) << c.input;

  auto doc = json::from_json_text<DocPayload>(doc14);
  EXPECT_EQ(doc.taxonomy_node_ids, std::vector<std::string>{"n"});
  EXPECT_TRUE(doc.time_tags.empty());
  EXPECT_FALSE(doc.annotation);
  EXPECT_EQ(doc.original_blob.len, 1u);

  EXPECT_EQ(read_error<MilestoneOverridePayload>(R"(["n","last"])"),
            "invalid length 2, expected struct MilestoneOverridePayload with 3 elements");
  EXPECT_FALSE(
      json::from_json_text<MilestoneOverridePayload>(R"(["n","last",null])").document_source_id);
  EXPECT_EQ(read_error<DocDerivationPayload>(R"(["cephalo"])"),
            "invalid length 1, expected struct DocDerivationPayload with 2 elements");
  EXPECT_EQ(json::from_json_text<DocDerivationPayload>(R"([null,"cephalo"])").origin, "cephalo");
  EXPECT_FALSE(json::from_json_text<CustomFieldPayload>(R"(["f","l","text","patient"])").options);
}

TEST(PatientFileRecords, SmallRecordsReadByTheirKeyTablesInAnyOrder) {
  struct Case {
    std::string name;
    std::function<std::string()> read;
    std::string expected;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<Case> cases = {
      {"tag keys in reverse order",
       [] {
         const auto t = json::from_json_text<TagPayload>(
             R"({"role":"associated","tagType":"patient","name":"Implant","sourceId":"t1"})");
         return t.source_id + "/" + t.name + "/" + t.tag_type + "/" + t.role;
       },
       "t1/Implant/patient/associated"},
      {"a key spelled with escapes",
       [] {
         return json::from_json_text<TagPayload>(
                    R"({"\u0073ourceId":"t1","name":"n","tagType":"smart","role":"independent"})")
             .source_id;
       },
       "t1"},
      {"relation stub without isSymmetric",
       [] {
         return read_error<RelationStubPayload>(
             R"({"patientIsSource":true,"otherLastName":"a","otherFirstName":"b",)"
             R"("otherDateOfBirth":"c"})");
       },
       "missing field `isSymmetric`"},
      {"isSymmetric as a number",
       [] {
         return read_error<RelationStubPayload>(
             R"({"isSymmetric":1,"patientIsSource":true,"otherLastName":"a",)"
             R"("otherFirstName":"b","otherDateOfBirth":"c"})");
       },
       "invalid type: integer `1`, expected a boolean"},
      {"role null",
       [] {
         return read_error<TagPayload>(
             R"({"sourceId":"t","name":"n","tagType":"smart","role":null})");
       },
       "invalid type: null, expected a string"},
      {"largest block index",
       [] {
         return std::to_string(
             json::from_json_text<BlobRef>(R"({"index":4294967295,"sha256":"s","len":0})").index);
       },
       "4294967295"},
      {"negative block index", [] { return read_error<BlobRef>(R"([-1,"s",0])"); },
       "invalid value: integer `-1`, expected u32"},
      {"negative appointment number",
       [] { return std::to_string(json::from_json_text<DocTimeTagPayload>(R"(["c",-5])").number); },
       "-5"},
      {"appointment number past i64",
       [] { return read_error<DocTimeTagPayload>(R"(["c",9223372036854775808])"); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"delta entry of two values",
       [] {
         const auto e = json::from_json_text<DeltaPatientEntry>(
             R"([["a","b","d",null,null,null,null,null,null,null],[]])");
         return std::to_string(e.milestone_overrides.size() + e.model_groups.size());
       },
       "0"},
      {"taxonomy node of four values",
       [] { return read_error<TaxNodePayload>(R"(["n","r","patient",[]])"); },
       "invalid length 4, expected struct TaxNodePayload with 5 elements"},
      {"taxonomy node with an empty path",
       [] {
         return std::to_string(
             json::from_json_text<TaxNodePayload>(R"(["n","r","patient",[],true])").path.size());
       },
       "0"},
      {"teeth kept as given",
       [] {
         const auto s = json::from_json_text<NodeSelectionPayload>(
             R"({"nodeSourceId":"n","teeth":[11,11,99]})");
         return std::to_string(s.teeth.size()) + ":" + std::to_string(s.teeth[2]);
       },
       "3:99"},
      {"model group members null",
       [] { return read_error<ModelGroupPayload>(R"({"name":"g","members":null})"); },
       "invalid type: null, expected a sequence"},
      // The manifest reader's depth bound holds for skipped values too: a sender cannot make
      // the parser recurse without limit.
      {"an unknown key nested 200 levels deep",
       [&] {
         return read_error<TagPayload>(
             R"({"sourceId":"t","name":"n","tagType":"smart","role":"independent","x":)" + deep +
             "}");
       },
       "recursion limit exceeded"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(), c.expected) << c.name;
}

}  // namespace
}  // namespace keldrin::records
