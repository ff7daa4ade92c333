#pragma once
// Request bodies of the host's patient, relation, custom-field, milestone and external-link
// routes, and the bodies that name only a patient or only a record to delete. The shared
// request records (CreatePatientRequest, UpdatePatientRequest, ...) are in
// records/patient.hpp.
//
// Many routes take a body of the same shape under different record names; the name shows in
// a refusal of the array form ("invalid length 0, expected struct ListDocumentsArgs with 1
// element"). Each shape is one class template, read by one description, instantiated once
// per record name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/document.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/scenarios.hpp"
#include "keldrin/core/records/taxonomy.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// A body that names a patient; other keys are skipped.
template <class Name>
struct PatientIdArgs {
  std::string patient_id;
};

// A body that names a patient and nothing else: any other key is refused as it is read.
template <class Name>
struct StrictPatientIdArgs {
  std::string patient_id;
};

// A record to delete with the `updatedAt` the caller last saw; none deletes without the
// comparison.
template <class Name>
struct DeleteWithTimeArgs {
  std::string id;
  std::optional<std::string> expected_updated_at;
};

// A body that names one record by its id.
template <class Name>
struct IdArgs {
  std::string id;
};

using ListPatientRelationsArgs = PatientIdArgs<struct ListPatientRelationsName>;
using ListExternalLinksArgs = PatientIdArgs<struct ListExternalLinksName>;
using ListMilestoneOverridesArgs = PatientIdArgs<struct ListMilestoneOverridesName>;
using GetPatientCustomFieldsArgs = PatientIdArgs<struct GetPatientCustomFieldsName>;
using ListDocumentsArgs = PatientIdArgs<struct ListDocumentsName>;
// Declared beside the records they list, and shared with the local callers.
using ListDocumentDerivationsArgs = records::ListDocumentDerivationsArgs;
using ListModelGroupsArgs = PatientIdArgs<struct ListModelGroupsName>;
using ListPatientLibraryDocumentsArgs = PatientIdArgs<struct ListPatientLibraryDocumentsName>;
using ListPatientGroupsArgs = PatientIdArgs<struct ListPatientGroupsName>;
using GetPatientTaxonomyArgs = records::GetPatientTaxonomyArgs;
using ListPatientTagsArgs = PatientIdArgs<struct ListPatientTagsName>;
KELDRIN_JSON_DECLARE(ListPatientRelationsArgs)
KELDRIN_JSON_DECLARE(ListExternalLinksArgs)
KELDRIN_JSON_DECLARE(ListMilestoneOverridesArgs)
KELDRIN_JSON_DECLARE(GetPatientCustomFieldsArgs)
KELDRIN_JSON_DECLARE(ListDocumentsArgs)
KELDRIN_JSON_DECLARE(ListModelGroupsArgs)
KELDRIN_JSON_DECLARE(ListPatientLibraryDocumentsArgs)
KELDRIN_JSON_DECLARE(ListPatientGroupsArgs)
KELDRIN_JSON_DECLARE(ListPatientTagsArgs)

// The two report routes only audit what a client did with a patient's data; a body that
// carries more than the patient is refused rather than half understood.
using ReportPdfConversionArgs = StrictPatientIdArgs<struct ReportPdfConversionName>;
using ReportTemplatePreviewArgs = StrictPatientIdArgs<struct ReportTemplatePreviewName>;
KELDRIN_JSON_DECLARE(ReportPdfConversionArgs)
KELDRIN_JSON_DECLARE(ReportTemplatePreviewArgs)

using DeletePatientArgs = DeleteWithTimeArgs<struct DeletePatientName>;
using DeleteScenarioArgs = records::DeleteScenarioArgs;  // the same shape, declared earlier
using DeleteLibraryDocumentArgs = DeleteWithTimeArgs<struct DeleteLibraryDocumentName>;
KELDRIN_JSON_DECLARE(DeletePatientArgs)
KELDRIN_JSON_DECLARE(DeleteLibraryDocumentArgs)

// A patient-owned record to delete. The two records list their keys in different orders,
// which their array forms follow.
struct DeleteDocumentArgs {
  std::string id;
  std::string patient_id;
  std::optional<std::string> expected_updated_at;
};
KELDRIN_JSON_DECLARE(DeleteDocumentArgs)

struct DeleteModelGroupArgs {
  std::string patient_id;
  std::string id;
  // Handed through as sent; the model-group delete decides what a missing one means.
  std::optional<std::string> expected_updated_at;
};
KELDRIN_JSON_DECLARE(DeleteModelGroupArgs)

using GetPatientArgs = IdArgs<struct GetPatientName>;
using DeleteRelationTypeArgs = IdArgs<struct DeleteRelationTypeName>;
using DeletePatientRelationArgs = IdArgs<struct DeletePatientRelationName>;
KELDRIN_JSON_DECLARE(GetPatientArgs)
KELDRIN_JSON_DECLARE(DeleteRelationTypeArgs)
KELDRIN_JSON_DECLARE(DeletePatientRelationArgs)

struct DeleteCustomFieldArgs {
  std::string id;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_DECLARE(DeleteCustomFieldArgs)

// The scope is taken as sent; the listing knows which scopes exist.
struct ListCustomFieldsArgs {
  std::string scope;
};
KELDRIN_JSON_DECLARE(ListCustomFieldsArgs)

// The complete new set of the patient's values; an empty list removes them all.
struct SetPatientCustomFieldsArgs {
  std::string patient_id;
  std::vector<records::CustomFieldValue> values;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_DECLARE(SetPatientCustomFieldsArgs)

// `role` is taken as sent; the milestone operations accept only "initial" and "last".
struct SetMilestoneOverrideArgs {
  std::string patient_id;
  std::string node_id;
  std::string role;
  std::optional<std::string> document_id;  // none: no document carries that milestone
};
KELDRIN_JSON_DECLARE(SetMilestoneOverrideArgs)

struct ClearMilestoneOverrideArgs {
  std::string patient_id;
  std::string node_id;
  std::string role;
};
KELDRIN_JSON_DECLARE(ClearMilestoneOverrideArgs)

struct ResolveExternalLinkArgs {
  std::string system;
  std::string instance;
  std::string external_id;
};
KELDRIN_JSON_DECLARE(ResolveExternalLinkArgs)

struct LinkExternalPatientArgs {
  std::string patient_id;
  std::string system;
  std::string instance;
  std::string external_id;
  std::optional<std::string> label;
};
KELDRIN_JSON_DECLARE(LinkExternalPatientArgs)

// A link of another patient is not removed.
struct UnlinkExternalPatientArgs {
  std::string patient_id;
  std::string link_id;
};
KELDRIN_JSON_DECLARE(UnlinkExternalPatientArgs)

}  // namespace keldrin::api
