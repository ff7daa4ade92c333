// The host interface's records of flat tags and of the taxonomy: the tree, a patient's node
// selections, snapshots, and the request bodies of tagging and tree edits.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_body_cases.hpp"
#include "keldrin/core/api/tag_args.hpp"
#include "keldrin/core/api/taxonomy_args.hpp"
#include "keldrin/core/records/node_selection.hpp"
#include "keldrin/core/records/tags.hpp"
#include "keldrin/core/records/taxonomy.hpp"

namespace keldrin::api {
namespace {

using apitest::BodyCase;
using apitest::expect_outcomes;
using apitest::read_body;
using apitest::read_refusal;

TEST(TagArgs, BodiesReadOrFailWithTheReadersMessage) {
  const auto list = &read_refusal<ListTagsArgs>;
  const auto create = &read_refusal<CreateTagArgs>;
  const auto get = &read_refusal<GetDocumentTagsArgs>;
  const auto assign_doc = &read_refusal<AssignDocumentTagsArgs>;
  const auto assign_patient = &read_refusal<AssignPatientTagsArgs>;
  expect_outcomes({
      {list, "{}", "missing field `tagType`"},
      {create, R"({"name":"X","tagType":"patient","color":"red"})", "ok"},
      {create, R"({"tagType":"patient"})", "missing field `name`"},
      {create, "{}", "missing field `name`"},
      {get, R"(["d"])", "ok"},
      {get, "[]", "invalid length 0, expected struct GetDocumentTagsArgs with 1 element"},
      {assign_doc, R"({"documentId":"d","tagIds":[],"expectedVersion":0})", "ok"},
      {assign_doc, R"({"tagIds":[]})", "missing field `documentId`"},
      {assign_doc, R"({"documentId":"d","tagIds":[]})", "missing field `expectedVersion`"},
      {assign_doc, R"({"documentId":"d","tagIds":[null],"expectedVersion":0})",
       "tagIds[0]: invalid type: null, expected a string"},
      {assign_doc, R"({"documentId":"d","tagIds":[],"expectedVersion":3.0})",
       "expectedVersion: invalid type: floating point `3.0`, expected i64"},
      {assign_doc, R"({"documentId":"d","tagIds":[],"expectedVersion":9223372036854775808})",
       "expectedVersion: invalid value: integer `9223372036854775808`, expected i64"},
      {assign_patient, R"({"patientId":"p","tagIds":null,"expectedVersion":1})",
       "tagIds: invalid type: null, expected a sequence"},
      {assign_patient, R"({"patientId":"p","tagIds":[7],"expectedVersion":1})",
       "tagIds[0]: invalid type: integer `7`, expected a string"},
      {assign_patient, R"(["p",["t"],-4])", "ok"},
  });
  EXPECT_EQ(read_body<AssignDocumentTagsArgs>(R"(["d",["a","b"],-9223372036854775808])"),
            (AssignDocumentTagsArgs{"d", {"a", "b"}, INT64_MIN}));
}

TEST(TaxonomyArgs, BodiesReadOrFailWithTheReadersMessage) {
  const auto root = &read_refusal<CreateTaxonomyRootArgs>;
  const auto node = &read_refusal<CreateTaxonomyNodeArgs>;
  const auto rename = &read_refusal<RenameTaxonomyNodeArgs>;
  const auto move = &read_refusal<MoveTaxonomyNodeArgs>;
  const auto reorder = &read_refusal<ReorderTaxonomyNodesArgs>;
  const auto remove = &read_refusal<DeleteTaxonomyNodeArgs>;
  const auto fdi = &read_refusal<SetTaxonomyNodeFdiArgs>;
  const auto restore = &read_refusal<RestoreTaxonomySnapshotArgs>;
  const auto set_patient = &read_refusal<records::SetPatientTaxonomyArgs>;
  const auto set_document = &read_refusal<records::SetDocumentTaxonomyArgs>;
  const auto snapshot = &read_refusal<records::CreateTaxonomySnapshotArgs>;
  expect_outcomes({
      {root, R"({"name":"Teeth","scope":"anything"})", "ok"},
      {node, R"({"parentId":"p","name":"n"})", "missing field `fdiEnabled`"},
      {node, R"({"name":"n","fdiEnabled":true})", "missing field `parentId`"},
      {rename, R"({"id":"n","newName":"m","expectedVersion":"1"})",
       "expectedVersion: invalid type: string \"1\", expected i64"},
      {move, R"({"id":"n","newParentId":null,"expectedVersion":1})",
       "newParentId: invalid type: null, expected a string"},
      {reorder, R"({"parentId":"p","orderedIds":["a"]})", "missing field `expectedVersion`"},
      {remove, R"({"id":"n","expectedVersion":1,"force":{"deep":[true]}})", "ok"},
      {remove, R"({"id":"n","id":"n","expectedVersion":1})", "duplicate field `id`"},
      {fdi, R"({"id":"n","enabled":1,"expectedVersion":1})",
       "enabled: invalid type: integer `1`, expected a boolean"},
      {fdi, R"({"id":"n","enabled":"true","expectedVersion":1})",
       "enabled: invalid type: string \"true\", expected a boolean"},
      {restore, "[]",
       "invalid length 0, expected struct RestoreTaxonomySnapshotArgs with 1 element"},
      {set_patient, R"({"patientId":"p","selections":[{"nodeId":"n"}],"expectedVersion":2})", "ok"},
      {set_patient,
       R"({"patientId":"p","selections":[{"nodeId":"n","teeth":null}],)"
       R"("expectedVersion":2})",
       "selections[0].teeth: invalid type: null, expected a sequence"},
      {set_patient,
       R"({"patientId":"p","selections":[{"nodeId":"n","teeth":["11"]}],)"
       R"("expectedVersion":2})",
       "selections[0].teeth[0]: invalid type: string \"11\", expected i64"},
      {set_patient, R"({"selections":[],"expectedVersion":2})", "missing field `patientId`"},
      {set_patient, R"({"patientId":"p","expectedVersion":2})", "missing field `selections`"},
      {set_document, R"(["d",["n"],1])", "ok"},
      {snapshot, "{}", "ok"},
      {snapshot, R"({"label":null,"createdBy":null})", "ok"},
      {snapshot, "[]",
       "invalid length 0, expected struct CreateTaxonomySnapshotArgs with 2 elements"},
      {snapshot, R"(["before edit"])",
       "invalid length 1, expected struct CreateTaxonomySnapshotArgs with 2 elements"},
      {snapshot, R"([null,"dr"])", "ok"},
  });
  const auto selections = read_body<records::SetPatientTaxonomyArgs>(
      R"({"patientId":"p","selections":[{"nodeId":"a"},["b",[11,85]]],"expectedVersion":2})");
  ASSERT_EQ(selections.selections.size(), 2u);
  EXPECT_EQ(selections.selections[0], (records::NodeSelection{"a", {}}));
  EXPECT_EQ(selections.selections[1], (records::NodeSelection{"b", {11, 85}}));
}

TEST(TaxonomyArgs, TreeSelectionSnapshotAndTagWritersEmitEveryKey) {
  records::TaxNode leaf{"c1", "lower", std::string("r1"), "r1", "patient", false, true, 0, 3, {}};
  records::TaxNode root{"r1", "Teeth", std::nullopt, "r1", "patient", true, false, -1, 7, {leaf}};
  EXPECT_EQ(json::to_json_text(root),
            R"({"id":"r1","name":"Teeth","parentId":null,"root":"r1","scope":"patient",)"
            R"("isSystem":true,"fdiEnabled":false,"displayOrder":-1,"version":7,"children":[)"
            R"({"id":"c1","name":"lower","parentId":"r1","root":"r1","scope":"patient",)"
            R"("isSystem":false,"fdiEnabled":true,"displayOrder":0,"version":3,"children":[]}]})");
  EXPECT_EQ(read_body<records::TaxNode>(json::to_json_text(root)), root);

  EXPECT_EQ(json::to_json_text(records::NodeSelection{"n", {}}), R"({"nodeId":"n","teeth":[]})");
  EXPECT_EQ(json::to_json_text(records::NodeSelection{"n", {11, 48}}),
            R"({"nodeId":"n","teeth":[11,48]})");
  EXPECT_EQ(json::to_json_text(records::SnapshotSummary{"s", "2024-01-01T00:00:00.000Z",
                                                        std::nullopt, std::nullopt, 12}),
            R"({"id":"s","createdAt":"2024-01-01T00:00:00.000Z","label":null,"createdBy":null,)"
            R"("nodeCount":12})");
  EXPECT_EQ(json::to_json_text(records::Tag{"t", "Röntgen \\ \"x\"", "document_type", "c"}),
            R"({"id":"t","name":"Röntgen \\ \"x\"","tagType":"document_type","createdAt":"c"})");
  const records::CreateTaxonomySnapshotArgs unnamed{};
  EXPECT_EQ(json::to_json_text(unnamed), R"({"label":null,"createdBy":null})");

  const SetTaxonomyNodeFdiArgs fdi{"n", true, 4};
  EXPECT_EQ(json::to_json_text(fdi), R"({"id":"n","enabled":true,"expectedVersion":4})");
  EXPECT_EQ(read_body<SetTaxonomyNodeFdiArgs>(json::to_json_text(fdi)), fdi);
  const ReorderTaxonomyNodesArgs reorder{"p", {"b", "a"}, 9};
  EXPECT_EQ(read_body<ReorderTaxonomyNodesArgs>(json::to_json_text(reorder)), reorder);
}

}  // namespace
}  // namespace keldrin::api
