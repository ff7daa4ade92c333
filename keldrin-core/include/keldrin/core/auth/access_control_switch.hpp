#pragma once
// The switch of a clinic that is not yet role-based to RoleBased access control.
//
// The switch changes two stores that cannot share a transaction: the database (the
// administrator account, audit entries) and the settings file (the mode). Before anything
// changes it writes a journal, config/access-control-switch.bin, and removes it once
// everything is done. The journal is sealed to this user under a label followed by the
// install's audit key, so it opens only for the same user on an install that still holds
// the same audit key.
//
// A journal left behind (a crash, a failed step) is resolved by recover_pending_switch,
// which the desktop set-up runs before the service is built: when the settings already say
// RoleBased it completes the switch (the audit entries it lacks); when they still hold the
// mode the switch started from it rolls back (the account it created is removed, and only
// that row: see created_after_rowid). Every
// step is safe to repeat, so a crash during recovery is resolved by the next start. Only a
// journal it cannot open or trust, or settings it cannot read or that hold a third mode,
// stop the start with ValidationError "ACCESS_CONTROL_RECOVERY_PENDING" for a person to
// resolve.
//
// Functions block (files, database). A switch and a recovery exclude each other across
// threads and processes through an exclusive lock on config/access-control-switch.lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::auth {

inline constexpr std::string_view kAccessControlRecoveryPending = "ACCESS_CONTROL_RECOVERY_PENDING";
inline constexpr std::string_view kRoleBasedAlreadyEnabledMessage =
    "Role-based access control is already enabled.";
inline constexpr std::string_view kRoleBasedOnClientMessage =
    "Role-based access control is set on the clinic's own machine. This is a networked client "
    "workstation, so ask an administrator to enable it there.";

// The sealing label of the journal. Journals sealed under it exist on disk: never change it.
inline constexpr std::string_view SWITCH_JOURNAL_LABEL = "keldrin-access-control-switch-v1";
inline constexpr std::uint8_t kSwitchRecordVersion = 1;

// The journal's record of one switch attempt. Member order is the written order.
struct AccessControlSwitchRecord {
  std::uint8_t version = kSwitchRecordVersion;
  std::string operation;  // this attempt's id; ends the details of each of its audit entries
  std::string account;    // the account that ends up as the administrator
  config::AccessControlMode original_mode = config::AccessControlMode::None;
  config::WorkstationRole role = config::WorkstationRole::Single;
  bool created = false;              // the switch creates `account`
  bool promoted = false;             // the switch raises the existing `account` to "admin"
  std::optional<std::string> actor;  // the acting user as the audit trail names it
  // A creating switch: the highest rowid of `users` before it began. The account it creates
  // gets a higher one, so the recovery can tell that row from an earlier account that holds
  // the same id, which it must never delete. Absent in a journal of an older build.
  std::optional<std::int64_t> created_after_rowid;

  bool operator==(const AccessControlSwitchRecord&) const = default;
};
KELDRIN_JSON_DECLARE(AccessControlSwitchRecord)

enum class SwitchEvent {
  AdministratorCreated,    // create / user: "administrator account created while enabling …"
  AccountPromoted,         // update / user: "account promoted to administrator while enabling …"
  ModeChanged,             // update / system / accessControlMode
  AdministratorDiscarded,  // delete / user: recovery removed the account the switch created
  PromotionKept,           // update / user: recovery kept a promotion whose switch did not finish
};

// data_folder/config/access-control-switch.bin
std::filesystem::path switch_journal_path(const std::filesystem::path& data_folder);

// Nothing when there is no journal (a missing config folder counts as none); any journal,
// whatever it holds, or a failure to tell, throws ValidationError kAccessControlRecoveryPending.
void check_pending_switch(const std::filesystem::path& data_folder);

// SWITCH_JOURNAL_LABEL followed by the 32 bytes of the install's audit key. Throws
// ValidationError kAccessControlRecoveryPending when the key is absent or unreadable.
std::vector<std::uint8_t> switch_journal_entropy(const std::filesystem::path& data_folder);

// Seals the record's compact JSON and publishes the journal whole: written to a temporary
// sibling of its own, flushed, moved into place without replacing an existing journal, and
// the folder flushed, so a crash never leaves a truncated journal. Every failure, an
// existing journal included, throws ValidationError kAccessControlRecoveryPending and leaves
// no journal of its own.
void write_switch_journal(const std::filesystem::path& data_folder,
                          const AccessControlSwitchRecord& record);

// The audit entry of an event: action, entity type, entity id, and the details "<sentence>
// [operation <operation>]"; the record's actor as the acting user.
audit::NewAuditEntry switch_audit_event(const AccessControlSwitchRecord& record, SwitchEvent event);

// Appends the event's entry unless an identical entry (action, entity type, entity id,
// details) exists: repeating a step never duplicates its entry, two attempts never share
// one. Throws DatabaseError.
void record_switch_event_once(db::Pool& pool, const AccessControlSwitchRecord& record,
                              SwitchEvent event);

// Resolves a journal left behind, as described above; nothing when there is none. Throws
// ValidationError kAccessControlRecoveryPending when it cannot; DatabaseError and IoError
// of its steps are reported as kAccessControlRecoveryPending too, with the journal kept. A
// config folder in which the switch lock cannot be created or taken is an IoError.
void recover_pending_switch(db::Pool& pool, const std::filesystem::path& data_folder);

// What the caller of the switch supplies.
struct RoleBasedSwitchRequest {
  std::string account;   // the administrator's account id (new, or existing)
  bool create = false;   // account_step creates the account
  bool promote = false;  // account_step raises the existing account to "admin"
  std::optional<std::string> actor;
  // Creates the account or sets its role to "admin", on the connection given, inside the
  // switch's BEGIN IMMEDIATE transaction (committed by the switch). Throws AppError.
  std::function<void(db::Connection&)> account_step;
};

// The steps of a switch, in order, for observers.
enum class SwitchStep {
  JournalWritten,
  AccountChanged,
  AccountEventRecorded,
  ModeWritten,
  ModeEventRecorded,
  JournalRemoved,
};

// Called after each step. Test code stops a switch here the way a crash would, by throwing
// something that is not an AppError (only AppError starts the in-process recovery).
using SwitchObserver = std::function<void(SwitchStep)>;

// Runs the switch: refuses a workstation already RoleBased (kRoleBasedAlreadyEnabledMessage)
// or a networked client (kRoleBasedOnClientMessage) before touching anything, and a config
// folder that cannot hold the switch lock with IoError; writes the
// journal (an existing one: kAccessControlRecoveryPending); changes the account and records
// its event; writes RoleBased into the settings only if they still hold the mode read at
// the start (else kAccessControlRecoveryPending) and records that event; removes the
// journal. When a step after the journal fails, the switch is resolved in place: a failure
// of that resolution answers kAccessControlRecoveryPending; otherwise the answer is success
// when the settings now say RoleBased, else the failed step's own error.
// Returns the journal record of the finished switch.
AccessControlSwitchRecord switch_to_role_based(db::Pool& pool,
                                               const std::filesystem::path& data_folder,
                                               const RoleBasedSwitchRequest& request,
                                               const SwitchObserver& observer = {});

}  // namespace keldrin::auth
