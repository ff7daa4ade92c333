// The written form of the transfer import's answers: every key present, in order, absent
// values as null, positions as their texts.

#include <gtest/gtest.h>

#include <string>

#include "keldrin/core/records/transfer_import.hpp"

namespace keldrin::records {
namespace {

TEST(TransferImportRecords, WriteEveryKeyInOrderWithNullsForAbsentValues) {
  PatientImportReport report;
  report.patient_id = "p";
  report.merged = true;
  report.identity_matches = 3;
  report.target_position = TargetPosition::Middle;
  report.milestone_overrides_skipped = 7;

  PatientImportPreview preview;
  preview.format_version = 3;
  preview.patient.last_name = "L";
  preview.patient.first_name = "F";
  preview.patient.date_of_birth = "D";
  preview.likely_duplicate = DuplicatePatientSummary{"o", "L", "F", "D", "c", 2};
  preview.merge = MergeCounts{1, 1};

  DeltaPatientPreview delta{"L", "F", "D", 4, std::nullopt, 0, std::nullopt};
  DeltaPatientOutcome outcome{"p", "L", "F", false, 1, 2, 2, TargetPosition::Newest};

  struct Case {
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {json::to_json_text(report),
       R"({"patientId":"p","merged":true,"identityMatches":3,"targetPosition":"middle",)"
       R"("documentsImported":0,"documentsSkipped":0,"patientDataAdded":0,"newTagCount":0,)"
       R"("newTaxonomyNodeCount":0,"newCustomFieldCount":0,"annotations":0,"derivations":0,)"
       R"("milestoneOverrides":0,"annotationsSkipped":0,"derivationsSkipped":0,)"
       R"("milestoneOverridesSkipped":7})"},
      {json::to_json_text(preview),
       R"({"formatVersion":3,"patient":{"lastName":"L","firstName":"F","dateOfBirth":"D",)"
       R"("phone":null,"email":null,"address":null,"referringPractitioner":null,"notes":null,)"
       R"("gender":null,"insuranceId":null},"documentCount":0,"totalPlaintextBytes":0,)"
       R"("likelyDuplicate":{"id":"o","lastName":"L","firstName":"F","dateOfBirth":"D",)"
       R"("createdAt":"c","documentCount":2},"newestDuplicate":null,"duplicateCount":0,)"
       R"("merge":{"documentsNew":1,"documentsIdentical":1},"mergeNewest":null,)"
       R"("newTagCount":0,"newTaxonomyNodeCount":0,"newCustomFieldCount":0,)"
       R"("newTimeCategoryCount":0,"newRelationTypeCount":0,"relations":0,)"
       R"("relationsResolvable":0,"annotations":0,"derivations":0,"milestoneOverrides":0})"},
      {json::to_json_text(delta),
       R"({"lastName":"L","firstName":"F","dateOfBirth":"D","documentCount":4,)"
       R"("matchedPatientId":null,"duplicateCount":0,"newestPatientId":null})"},
      {json::to_json_text(outcome),
       R"({"patientId":"p","lastName":"L","firstName":"F","created":false,)"
       R"("documentsImported":1,"documentsSkipped":2,"identityMatches":2,)"
       R"("targetPosition":"newest"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(TransferImportRecords, PoliciesReadTheirTextsOnly) {
  EXPECT_EQ(json::from_json_text<DuplicatePolicy>(R"("createNew")"), DuplicatePolicy::CreateNew);
  EXPECT_EQ(json::from_json_text<DuplicatePolicy>(R"("merge")"), DuplicatePolicy::Merge);
  EXPECT_EQ(json::from_json_text<AmbiguousTarget>(R"("oldest")"), AmbiguousTarget::Oldest);
  EXPECT_EQ(json::from_json_text<std::optional<AmbiguousTarget>>("null"), std::nullopt);
  EXPECT_THROW(json::from_json_text<DuplicatePolicy>(R"("Merge")"), AppError);
}

}  // namespace
}  // namespace keldrin::records
