#pragma once
// Flat tags of patients and documents, and the two smart tags that every import keeps
// current: "initial documentation" on the documents of a patient's first import, "last
// appointment" on the documents of the patient's latest import and only those.
//
// Every function takes the shared pool and is safe to call from any thread; writers are
// ordered by the database's write lock and by the version stamps that guard the sets.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/tags.hpp"
#include "keldrin/core/records/versioned.hpp"

namespace keldrin::db {

class Connection;
class Pool;

// Seeded by the schema; the smart-tag rule is the only writer of their assignments.
inline constexpr std::string_view kInitialDocumentationTagId =
    "b0000000-0000-0000-0000-000000000001";
inline constexpr std::string_view kLastAppointmentTagId = "b0000000-0000-0000-0000-000000000002";

inline constexpr std::string_view kPatientTagsLabel = "Patient tags";
inline constexpr std::string_view kDocumentTagsLabel = "Document tags";

inline constexpr std::string_view kAssociatedTagStandaloneText =
    "Associated (option) tags cannot be assigned as standalone patient tags";
inline constexpr std::string_view kDuplicateImportIdsText =
    "the streamed import batch contains duplicate document ids, so no tags were changed";
inline constexpr std::string_view kForeignImportDocumentsText =
    "one or more documents do not belong to this patient, so no tags were changed";

inline constexpr std::string_view kTagExistsText = "Tag already exists";
inline constexpr std::string_view kSmartTagManualText = "Smart tags cannot be created manually";
inline constexpr std::string_view kInvalidTagTypePrefix = "Invalid tag type: ";

namespace tag_repository {

// A flat tag of type "patient" or "document_type" (compared exactly), its name trimmed.
// ValidationError "Catalog names must not be empty", kSmartTagManualText, kInvalidTagTypePrefix
// + type, or kTagExistsText when a tag of that name exists in any letter case, whatever its
// type. The check and the insert share one write transaction, so two creations of names that
// differ only in letter case cannot both succeed.
records::Tag create(Pool& pool, std::string_view name, std::string_view tag_type);

// Every tag of the type, archived ones included, ordered by name (byte order).
std::vector<records::Tag> list_by_type(Pool& pool, std::string_view tag_type);

// The set with the owner's tagging_version, read before the set (a missing owner reads as
// an empty set with version 0).
records::Versioned<records::Tag> list_patient_tags(Pool& pool, std::string_view patient_id);
// The document's flat tags, smart tags included.
records::Versioned<records::Tag> list_document_tags(Pool& pool, std::string_view document_id);

// Replaces the patient's flat tags under the version stamp. ValidationError
// kAssociatedTagStandaloneText before anything else when an associated tag is listed;
// Conflict / NotFound from the stamp; DatabaseError for an id that names no tag.
// A repeated id is stored once.
void assign_patient_tags(Pool& pool, std::string_view patient_id,
                         std::span<const std::string> tag_ids, std::int64_t expected_version);
// Replaces the document's flat tags except the smart ones, which it neither adds nor removes.
void assign_document_tags(Pool& pool, std::string_view document_id,
                          std::span<const std::string> tag_ids, std::int64_t expected_version);

// The smart-tag rule for the documents one import just stored for the patient (not empty):
// "initial documentation" when they are all the patient's documents, and "last appointment"
// moved to them. Runs on the caller's BEGIN IMMEDIATE transaction.
void recompute_smart_tags(Connection& transaction, std::string_view patient_id,
                          std::span<const std::string> document_ids);

// The rule in a transaction of its own; an empty list touches nothing.
void refresh_smart_tags(Pool& pool, std::string_view patient_id,
                        std::span<const std::string> document_ids);
// The same for a list that came from a request or an upload queue: refuses a repeated id
// (kDuplicateImportIdsText) and a document of another patient (kForeignImportDocumentsText)
// without changing anything.
void refresh_smart_tags_validated(Pool& pool, std::string_view patient_id,
                                  std::span<const std::string> document_ids);
// One document of an import job: changes nothing when the document already carries a smart
// tag or the patient has a document created after it, so a late or repeated run never takes
// "last appointment" from a newer import.
void refresh_smart_tags_if_latest(Pool& pool, std::string_view patient_id,
                                  std::string_view document_id);

}  // namespace tag_repository
}  // namespace keldrin::db
