#pragma once
// Appending to the audit trail. Every subsystem records its audit entries through
// log_action; nothing else writes `audit_log`, and no code updates or deletes its rows.
//
// While the process-wide audit key is installed (audit_key.hpp) each entry is chained: it
// gets its time stamp, previous MAC and MAC from the appender, and the anchor row moves
// forward in the same BEGIN IMMEDIATE transaction, so concurrent writers in any number of
// processes append one unbroken chain. Without the key the entry is written unchained.
//
// Every function acquires its own pooled connection: an entry is never part of a caller's
// transaction. Failures are DatabaseError; nothing is written when one is thrown. Safe on
// any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::audit {

// The CHECK list of `audit_log.action`, in schema order. A new action needs a migration
// that rebuilds the table (copying rows in rowid order with their MACs unchanged).
inline constexpr std::array<std::string_view, 46> kAuditActions = {
    "create",
    "import",
    "update",
    "delete",
    "export",
    "read",
    "access_denied",
    "login",
    "logout",
    "login_failed",
    "login_locked",
    "mfa_enrolled",
    "mfa_disabled",
    "mfa_failed",
    "inspect_import",
    "backup_export",
    "backup_restore",
    "bulk_export",
    "backup_schedule_config",
    "update_served",
    "library_import",
    "library_update",
    "library_delete",
    "library_link",
    "library_unlink",
    "relation_type_create",
    "relation_type_update",
    "relation_type_delete",
    "relation_create",
    "relation_delete",
    "rotate_encryption_keys",
    "enroll_recovery_kit",
    "export_recovery_kit",
    "backup_extract",
    "secure_delete_export",
    "data_dir_move",
    "generate",
    "tag_assign",
    "taxonomy_assign",
    "taxonomy_restore",
    "tag_system_unlock",
    "milestone_set",
    "milestone_clear",
    "custom_field_set",
    "time_assign",
    "key_ops_unlock",
};

// The CHECK list of `audit_log.entity_type`, in schema order.
inline constexpr std::array<std::string_view, 18> kAuditEntityTypes = {
    "document",      "patient",          "user",          "session",
    "system",        "database",         "template",      "library_document",
    "relation_type", "patient_relation", "tag",           "taxonomy_node",
    "custom_field",  "scenario",         "time_category", "role",
    "model_group",   "access_group",
};

// The details text of the once-only record of a permissions file that failed its check.
inline constexpr std::string_view kPermissionIntegrityFailureDetails =
    "MCP permission file failed integrity verification";

// One entry as a caller hands it over. The texts are stored and MAC'd exactly as given.
// `details` carries ids, counts, operations and outcome words only: never patient names,
// labels, field values or passwords.
struct NewAuditEntry {
  std::string action;       // one of kAuditActions
  std::string entity_type;  // one of kAuditEntityTypes
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::optional<std::string> entity_id;
  std::optional<std::string> patient_id;
  std::optional<std::string> details;
};

// Appends one entry: chained under the installed audit key, unchained without one. On
// failure logs the warning "audit log write failed (action=…, entity_type=…): Database
// error: …" and throws the DatabaseError; most callers treat that as best effort.
void log_action(db::Pool& pool, const NewAuditEntry& entry);

// The chained append alone, under `key`, with the record-once rule for the permissions
// integrity entry (system / access_denied / kPermissionIntegrityFailureDetails: appended only
// when no row with the same action, entity type, entity id and details exists). Logs
// nothing; throws DatabaseError.
void append_chained_entry(db::Pool& pool, const db::Key32& key, const NewAuditEntry& entry);

// Records, at most once per entity id, that the MCP permissions file failed its integrity
// check. Uses `key`, else the installed key; chained when one of them is there, else one
// unchained INSERT … WHERE NOT EXISTS. `entity_id` identifies the failing file's content.
void record_permission_integrity_failure(db::Pool& pool, const db::Key32* key,
                                         std::string_view entity_id);

// Whether a row with exactly these four values exists.
bool audit_entry_exists(db::Pool& pool, std::string_view action, std::string_view entity_type,
                        std::string_view entity_id, std::string_view details);
// Whether a row with these values and a NULL entity id exists.
bool audit_entry_exists_without_entity(db::Pool& pool, std::string_view action,
                                       std::string_view entity_type, std::string_view details);

// "queued {count} document(s) for import into a patient", then " (upload {id})" when an
// upload id is given.
std::string import_queued_details(std::uint64_t count, std::optional<std::string_view> upload_id);

}  // namespace keldrin::audit
