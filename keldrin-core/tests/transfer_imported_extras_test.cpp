// Drawing layers, derivation links and milestone overrides of an imported patient file: what
// the vault holds wins, and what cannot be applied is counted instead of failing the import.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/transfer/imported_extras.hpp"
#include "temp_vault.hpp"

namespace keldrin::transfer {
namespace {

constexpr char kLayer[] = R"({"schemaVersion":1,"marks":[]})";
constexpr char kOtherLayer[] = R"({"schemaVersion":1,"marks":[{"t":"dot"}]})";

class ImportedExtras : public ::testing::Test {
 protected:
  testing::TempVault vault;
  db::Connection c = vault.pool()->acquire();
  DocumentMap map;

  void SetUp() override {
    for (const char* patient : {"p", "q"}) {
      c.execute(
          "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'L', 'F', "
          "'2000-01-01')",
          std::string(patient));
    }
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"d1", "p"}, {"d2", "p"}, {"d3", "p"}, {"other", "q"}};
    for (const auto& [id, patient] : documents) {
      c.execute(
          "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
          "mime_type, file_size, document_date, import_date, created_at, updated_at) VALUES "
          "(?, ?, 'a', 'a', 'jpg', 'image/jpeg', 1, 'x', 'x', 'x', 'x')",
          id, patient);
      map["s-" + id] = MappedDocument{id, patient};
    }
    c.execute(
        "INSERT INTO document_annotations (document_id, patient_id, payload, updated_at) VALUES "
        "('d3', 'p', ?, 'x')",
        std::string(kOtherLayer));
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES "
        "('doc-root', 'Photos', NULL, 'doc-root', 'document'), "
        "('doc-node', 'Smile', 'doc-root', 'doc-root', 'document'), "
        "('pat-node', 'Class II', 'a0000000-0000-0000-0000-0000000000d1', "
        "'a0000000-0000-0000-0000-0000000000d1', 'patient')");
  }

  static records::DocPayload doc(
      const std::string& source, std::optional<std::string> layer = std::nullopt,
      std::optional<records::DocDerivationPayload> origin = std::nullopt) {
    records::DocPayload d;
    d.source_id = source;
    if (layer) d.annotation = records::DocAnnotationPayload{*layer};
    d.derived_from = std::move(origin);
    return d;
  }
};

TEST_F(ImportedExtras, LayersAndDerivationsCountWhatWasWrittenAndWhatWasNot) {
  using records::DocDerivationPayload;
  const std::string origin64(64, 'o');
  const std::vector<records::DocPayload> documents = {
      doc("s-d1", kLayer, DocDerivationPayload{std::nullopt, origin64}),  // written, NULL source
      doc("s-d2", "not json", DocDerivationPayload{"s-d1", "cephalo"}),   // layer refused
      doc("s-d3", kLayer, DocDerivationPayload{"s-d3", "self"}),  // other layer kept; self link
      doc("s-missing", kLayer, DocDerivationPayload{std::nullopt, "x"}),  // no target
      doc("s-d2", std::nullopt, DocDerivationPayload{"s-other", "x"}),    // source of q
  };
  ExtrasCounters counters;
  {
    db::Transaction tx(c, db::TransactionBehavior::Immediate);
    import_annotations_and_derivations(c, documents, map, "2025-01-01T00:00:00.000Z", counters);
    tx.commit();
  }
  EXPECT_EQ(counters.annotations, 1u);
  EXPECT_EQ(counters.annotations_skipped, 3u);
  EXPECT_EQ(counters.derivations, 2u);
  EXPECT_EQ(counters.derivations_skipped, 3u);
  EXPECT_EQ(c.query_one<std::string>("SELECT payload FROM document_annotations WHERE document_id "
                                     "= 'd3'"),
            kOtherLayer);
  EXPECT_FALSE(c.query_one<std::optional<std::string>>(
      "SELECT source_document_id FROM document_derivations WHERE document_id = 'd1'"));

  // Origins of 0 and 65 bytes are not origins; the same file again counts nothing.
  ExtrasCounters again;
  std::vector<records::DocPayload> second = documents;
  second.push_back(doc("s-d3", std::nullopt, DocDerivationPayload{std::nullopt, ""}));
  second.push_back(doc("s-d3", std::nullopt, DocDerivationPayload{std::nullopt, origin64 + "o"}));
  import_annotations_and_derivations(c, second, map, "2025-01-02T00:00:00.000Z", again);
  EXPECT_EQ(again.annotations + again.derivations, 0u);
  EXPECT_EQ(again.annotations_skipped, 3u);  // the same three as before
  EXPECT_EQ(again.derivations_skipped, 5u);
}

TEST_F(ImportedExtras, MilestoneOverridesNeedAKnownDocumentNodeAndAnExactRole) {
  const IdMap nodes = {{"n-doc", "doc-node"}, {"n-root", "doc-root"}, {"n-pat", "pat-node"}};
  using records::MilestoneOverridePayload;
  const std::vector<MilestoneOverridePayload> overrides = {
      {"n-doc", "initial", "s-d1"},      // written
      {"n-doc", "last", std::nullopt},   // written: suppresses the milestone
      {"n-doc", "Initial", "s-d1"},      // role in another case
      {"n-root", "initial", "s-d1"},     // a root node
      {"n-pat", "initial", "s-d1"},      // a patient-scope node
      {"n-unknown", "initial", "s-d1"},  // not in the map
      {"n-doc", "initial", "s-other"},   // another patient's document
      {"n-doc", "initial", "s-d2"},      // the vault already pins d1
  };
  ExtrasCounters counters;
  import_milestone_overrides(c, overrides, "p", nodes, map, counters);
  EXPECT_EQ(counters.milestone_overrides, 2u);
  EXPECT_EQ(counters.milestone_overrides_skipped, 6u);
  EXPECT_EQ(c.query_one<std::string>(
                "SELECT group_concat(role || ':' || IFNULL(document_id, '-'), ',') FROM (SELECT * "
                "FROM document_milestone_override ORDER BY role)"),
            "initial:d1,last:-");
  ExtrasCounters again;
  import_milestone_overrides(c, {overrides[0], overrides[1]}, "p", nodes, map, again);
  EXPECT_EQ(again.milestone_overrides + again.milestone_overrides_skipped, 0u);
}

}  // namespace
}  // namespace keldrin::transfer
