// The configuration screens' operations through the local service on a real encrypted vault:
// the data volume's space, milestone overrides and a patient's custom field values.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

using testing::make_patient;
using testing::outcome;
using testing::store_document;

class LocalConfig : public ::testing::Test {
 protected:
  LocalService& service() { return vault_.service(); }
  std::string add_document(const std::string& patient, const std::string& name) {
    return store_document(vault_, patient, name, std::vector<std::uint8_t>{'x'}).id;
  }

  testing::ServiceVault vault_;
  records::Patient patient_ = make_patient(vault_.service());
};

TEST_F(LocalConfig, DataVolumeSpaceIsReadFromTheDataFoldersVolume) {
  const records::DataVolumeSpace space = service().get_data_volume_space();
  EXPECT_GT(space.total_bytes, 0u);
  EXPECT_LE(space.free_bytes, space.total_bytes);
  const auto elsewhere =
      LocalService::create(vault_.vault().pool(), vault_.data_folder() / "missing");
  EXPECT_EQ(outcome([&] {
              elsewhere->get_data_volume_space();
            }).rfind("IoError: read free space on the data volume: ", 0),
            0u);
}

TEST_F(LocalConfig, MilestoneOverridesKeepOneRowPerNodeAndRole) {
  const records::TaxNode root = service().create_taxonomy_root("Findings", "document");
  const records::TaxNode node = service().create_taxonomy_node(root.id, "Caries", false);
  const std::string first = add_document(patient_.id, "a.txt");
  const std::string second = add_document(patient_.id, "b.txt");
  const std::string foreign = add_document(make_patient(service(), "Berg", "Bo").id, "c.txt");

  service().set_milestone_override(patient_.id, node.id, "initial", first);
  service().set_milestone_override(patient_.id, node.id, "initial", second);
  service().set_milestone_override(patient_.id, node.id, "last", std::nullopt);
  EXPECT_EQ(service().list_milestone_overrides(patient_.id),
            (std::vector<records::MilestoneOverride>{{node.id, "initial", second},
                                                     {node.id, "last", std::nullopt}}));

  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> refusals{
      {[&] { service().set_milestone_override(patient_.id, node.id, "Initial", first); },
       "ValidationError: milestone role must be 'initial' or 'last', got 'Initial'"},
      {[&] { service().clear_milestone_override(patient_.id, node.id, "first"); },
       "ValidationError: milestone role must be 'initial' or 'last', got 'first'"},
      {[&] { service().set_milestone_override(patient_.id, root.id, "last", first); },
       "Conflict: A milestone cannot target a root category; pick a specific tag"},
      {[&] { service().set_milestone_override(patient_.id, node.id, "last", foreign); },
       "ValidationError: document does not belong to this patient"},
  };
  for (const Case& c : refusals) EXPECT_EQ(outcome(c.call), c.expected);

  service().clear_milestone_override(patient_.id, node.id, "last");
  service().clear_milestone_override(patient_.id, node.id, "last");  // already gone: fine
  EXPECT_EQ(service().list_milestone_overrides(patient_.id),
            (std::vector<records::MilestoneOverride>{{node.id, "initial", second}}));
}

TEST_F(LocalConfig, CustomFieldValuesAreReplacedOnlyUnderTheCurrentVersion) {
  const auto insurer = service().create_custom_field({"Insurer", "text", "patient", std::nullopt});
  const auto born = service().create_custom_field({"Born", "date", "patient", std::nullopt});
  const auto initial = service().get_patient_custom_fields(patient_.id);
  service().set_patient_custom_fields(
      patient_.id, {{insurer.id, "Mutual"}, {born.id, "1990-05-03"}}, initial.version);
  const auto saved = service().get_patient_custom_fields(patient_.id);
  EXPECT_EQ(saved.version, initial.version + 1);
  EXPECT_EQ(saved.items.size(), 2u);

  EXPECT_EQ(
      outcome([&] {
        service().set_patient_custom_fields(patient_.id, {{insurer.id, "Other"}}, initial.version);
      }),
      "Conflict: Patient custom fields was modified by another session. Please reload and "
      "try again.");
  EXPECT_EQ(
      outcome([&] {
        service().set_patient_custom_fields(patient_.id, {{born.id, "1990-13-01"}}, saved.version);
      }),
      "ValidationError: \"1990-13-01\" is not a valid date (expected YYYY-MM-DD)");
  EXPECT_EQ(service().get_patient_custom_fields(patient_.id).items, saved.items);

  service().set_patient_custom_fields(patient_.id, {}, saved.version);
  const auto cleared = service().get_patient_custom_fields(patient_.id);
  EXPECT_TRUE(cleared.items.empty());
  EXPECT_EQ(cleared.version, saved.version + 1);
}

}  // namespace
}  // namespace keldrin::service
