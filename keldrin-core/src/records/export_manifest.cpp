#include "keldrin/core/records/export_manifest.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ExportTaxonomyEntry, "ExportTaxonomyEntry",
                    req("path", &ExportTaxonomyEntry::path),
                    req("teeth", &ExportTaxonomyEntry::teeth))

KELDRIN_JSON_RECORD(ExportCustomFieldEntry, "ExportCustomFieldEntry",
                    req("label", &ExportCustomFieldEntry::label),
                    req("value", &ExportCustomFieldEntry::value))

KELDRIN_JSON_RECORD(ExportErrorEntry, "ExportErrorEntry",
                    req("patientId", &ExportErrorEntry::patient_id),
                    req("documentId", &ExportErrorEntry::document_id),
                    req("originalFilename", &ExportErrorEntry::original_filename),
                    req("reason", &ExportErrorEntry::reason))

KELDRIN_JSON_RECORD(ExportDocumentEntry, "ExportDocumentEntry",
                    req("original_filename", &ExportDocumentEntry::original_filename),
                    req("exported_filename", &ExportDocumentEntry::exported_filename),
                    req("file_type", &ExportDocumentEntry::file_type),
                    req("mime_type", &ExportDocumentEntry::mime_type),
                    req("document_date", &ExportDocumentEntry::document_date),
                    req("import_date", &ExportDocumentEntry::import_date),
                    opt("notes", &ExportDocumentEntry::notes),
                    req("tags", &ExportDocumentEntry::tags),
                    req("taxonomy", &ExportDocumentEntry::taxonomy),
                    req("time_appointments", &ExportDocumentEntry::time_appointments))

KELDRIN_JSON_RECORD(
    ExportPatientEntry, "ExportPatientEntry", req("id", &ExportPatientEntry::id),
    req("folder", &ExportPatientEntry::folder), req("last_name", &ExportPatientEntry::last_name),
    req("first_name", &ExportPatientEntry::first_name),
    req("date_of_birth", &ExportPatientEntry::date_of_birth),
    opt("phone", &ExportPatientEntry::phone), opt("email", &ExportPatientEntry::email),
    opt("address", &ExportPatientEntry::address),
    opt("referring_practitioner", &ExportPatientEntry::referring_practitioner),
    opt("notes", &ExportPatientEntry::notes), opt("gender", &ExportPatientEntry::gender),
    opt("insurance_id", &ExportPatientEntry::insurance_id), req("tags", &ExportPatientEntry::tags),
    req("taxonomy", &ExportPatientEntry::taxonomy),
    req("custom_fields", &ExportPatientEntry::custom_fields),
    req("documents", &ExportPatientEntry::documents))

KELDRIN_JSON_RECORD(ExportManifest, "ExportManifest",
                    req("exportedAt", &ExportManifest::exported_at),
                    req("contractVersion", &ExportManifest::contract_version),
                    req("patients", &ExportManifest::patients),
                    req("errors", &ExportManifest::errors))

KELDRIN_JSON_RECORD(LegacyExportDocument, "LegacyExportDocument",
                    req("exported_filename", &LegacyExportDocument::exported_filename))

KELDRIN_JSON_RECORD(LegacyExportPatient, "LegacyExportPatient",
                    req("folder", &LegacyExportPatient::folder),
                    req("documents", &LegacyExportPatient::documents))

KELDRIN_JSON_RECORD(LegacyExportManifest, "LegacyExportManifest",
                    req("exportedAt", &LegacyExportManifest::exported_at),
                    req("patients", &LegacyExportManifest::patients),
                    req("contractVersion", &LegacyExportManifest::contract_version))

}  // namespace keldrin::records
