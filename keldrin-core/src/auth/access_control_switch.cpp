#include "keldrin/core/auth/access_control_switch.hpp"

#include "keldrin/core/util/record.hpp"

#include <fcntl.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/platform/file_lock.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::auth {
namespace {

using config::AccessControlMode;

constexpr std::string_view kJournalFileName = "access-control-switch.bin";
// Held by a switch for its whole run and by a recovery, never deleted (see FileLock).
constexpr std::string_view kSwitchLockFileName = "access-control-switch.lock";

// Only the row the switch created: an account with the same id that existed before the
// switch has a rowid at or below the one the journal recorded.
constexpr std::string_view kDeleteCreatedUserSql = "DELETE FROM users WHERE id = ? AND rowid > ?";
constexpr std::string_view kHighestUserRowidSql = "SELECT COALESCE(MAX(rowid), 0) FROM users";
constexpr std::string_view kUserRowidSql = "SELECT rowid FROM users WHERE id = ?";
// A journal is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxJournalBytes = 64 * 1024;
constexpr std::string_view kAdminAccountExistsSql =
    "SELECT EXISTS(SELECT 1 FROM users WHERE id = ? AND role = 'admin')";

auto logger() { return util::get_logger("keldrin_core::auth::access_control_switch"); }

[[noreturn]] void pending() {
  throw AppError::validation(std::string(kAccessControlRecoveryPending))
      .with_detail(ErrorDetail::RecoveryPending);
}

std::filesystem::path config_folder(const std::filesystem::path& data_folder) {
  return data_folder / "config";
}

// The key bytes are wiped when the entropy goes away.
struct Entropy {
  std::vector<std::uint8_t> bytes;
  ~Entropy() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  std::string_view label() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

platform::FileLock take_switch_lock(const std::filesystem::path& data_folder) {
  std::optional<platform::FileLock> lock;
  try {
    std::error_code ec;
    std::filesystem::create_directories(config_folder(data_folder), ec);
    if (ec) throw platform::OsError(ec.value());
    lock = platform::FileLock::try_lock(config_folder(data_folder) / kSwitchLockFileName);
  } catch (const platform::OsError& error) {
    // Nothing is in progress: the folder itself cannot be used, which a person fixes on the
    // disk, not by resolving a switch.
    logger()->warn("access-control switch refused reason=config_folder_unusable");
    throw AppError::io("the config folder cannot be used: " + error.message());
  }
  if (lock) return std::move(*lock);
  logger()->warn("access-control switch refused reason=switch_in_progress");
  pending();
}

// True only when opening the journal says it does not exist; a journal that exists or
// cannot be checked counts as present.
bool journal_absent(const std::filesystem::path& data_folder) {
  const platform::UniqueFd fd(
      ::open(switch_journal_path(data_folder).c_str(), O_RDONLY | O_CLOEXEC));
  return !fd && errno == ENOENT;
}

// The journal's bytes, or nullopt when there is none.
std::optional<std::vector<std::uint8_t>> read_journal(const std::filesystem::path& path) {
  try {
    return platform::read_file_if_exists(path, kMaxJournalBytes, platform::LinkPolicy::Refuse);
  } catch (const AppError&) {
    pending();
  }
}

void remove_journal(const std::filesystem::path& data_folder) {
  try {
    platform::remove_file(switch_journal_path(data_folder));
    platform::flush_folder(config_folder(data_folder));
  } catch (const AppError&) {
    pending();
  }
}

bool admin_account_exists(db::Pool& pool, const std::string& account) {
  db::Connection connection = pool.acquire();
  return connection.query_one<std::int64_t>(kAdminAccountExistsSql, account) != 0;
}

bool event_recorded(db::Pool& pool, const AccessControlSwitchRecord& record, SwitchEvent event) {
  const audit::NewAuditEntry entry = switch_audit_event(record, event);
  return audit::audit_entry_exists(pool, entry.action, entry.entity_type,
                                   entry.entity_id.value_or(""), entry.details.value_or(""));
}

// Opens and checks the journal; nullopt when it vanished meanwhile.
std::optional<AccessControlSwitchRecord> open_journal(const std::filesystem::path& data_folder) {
  const std::optional<std::vector<std::uint8_t>> blob =
      read_journal(switch_journal_path(data_folder));
  if (!blob) return std::nullopt;
  const Entropy entropy{switch_journal_entropy(data_folder)};
  std::optional<std::vector<std::uint8_t>> plain = platform::unseal(*blob, entropy.label());
  if (!plain) {
    logger()->warn("access-control switch journal not resolved reason=cannot_unseal");
    pending();
  }
  try {
    AccessControlSwitchRecord record = json::from_json_text<AccessControlSwitchRecord>(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (record.version == kSwitchRecordVersion) return record;
  } catch (const json::ReadError&) {
    // Falls through to the refusal below.
  }
  logger()->warn("access-control switch journal not resolved reason=unknown_record_form");
  pending();
}

// Brings the stores to one consistent state with the journal's attempt and removes the
// journal. Every step can be repeated: rows are deleted by id, events recorded once.
// The caller holds the switch lock.
void resolve_journal(db::Pool& pool, const std::filesystem::path& data_folder) {
  const std::optional<AccessControlSwitchRecord> found = open_journal(data_folder);
  if (!found) return;
  const AccessControlSwitchRecord& record = *found;

  std::optional<config::SettingsLock> settings_guard;
  std::optional<config::SettingsAccess> settings;
  try {
    settings_guard.emplace(data_folder);
    settings = config::load_settings(data_folder);
  } catch (const AppError& e) {
    logger()->warn("access-control switch journal not resolved reason=settings_unreadable kind={}",
                   app_error_kind(e));
    pending();
  }
  // No settings file is what the program itself runs as: mode None.
  const AccessControlMode mode = settings ? settings->access_control_mode : AccessControlMode::None;

  if (mode == AccessControlMode::RoleBased) {
    // The mode is written only after the account step committed, so the administrator must
    // be there; without it the clinic would be role-based with nobody to administer it.
    if (!admin_account_exists(pool, record.account)) {
      logger()->warn(
          "access-control switch journal not resolved reason=administrator_missing operation={}",
          record.operation);
      pending();
    }
    if (record.created) record_switch_event_once(pool, record, SwitchEvent::AdministratorCreated);
    if (record.promoted) record_switch_event_once(pool, record, SwitchEvent::AccountPromoted);
    record_switch_event_once(pool, record, SwitchEvent::ModeChanged);
    remove_journal(data_folder);
    logger()->info("access-control switch completed by recovery operation={}", record.operation);
    return;
  }

  if (mode != record.original_mode) {
    logger()->warn(
        "access-control switch journal not resolved reason=mode_changed_elsewhere operation={}",
        record.operation);
    pending();
  }

  if (record.created && !record.created_after_rowid) {
    // A journal of an older build cannot tell the created row from an earlier account with
    // the same id: keeping an account is recoverable, deleting the wrong one is not.
    logger()->warn(
        "access-control switch recovery kept the account reason=row_not_identified operation={}",
        record.operation);
  } else if (record.created) {
    std::int64_t removed = 0;
    {
      db::Connection connection = pool.acquire();
      removed =
          connection.execute(kDeleteCreatedUserSql, record.account, *record.created_after_rowid);
    }
    // Recorded when this run removed the account, or when an earlier run that removed it
    // had recorded its creation; an account whose creation never committed leaves no trace.
    if (removed > 0 || event_recorded(pool, record, SwitchEvent::AdministratorCreated)) {
      record_switch_event_once(pool, record, SwitchEvent::AdministratorDiscarded);
    }
  }
  if (record.promoted && admin_account_exists(pool, record.account)) {
    record_switch_event_once(pool, record, SwitchEvent::PromotionKept);
  }
  remove_journal(data_folder);
  logger()->info("access-control switch rolled back by recovery operation={}", record.operation);
}

void resolve_or_pending(db::Pool& pool, const std::filesystem::path& data_folder) {
  try {
    resolve_journal(pool, data_folder);
  } catch (const AppError& e) {
    if (e.detail() == ErrorDetail::RecoveryPending) throw;
    logger()->warn("access-control switch journal not resolved reason=step_failed kind={}",
                   app_error_kind(e));
    pending();
  }
}

struct EventText {
  std::string_view action;
  std::string_view entity_type;
  std::string_view sentence;
};

EventText event_text(SwitchEvent event) {
  switch (event) {
    case SwitchEvent::AdministratorCreated:
      return {"create", "user",
              "administrator account created while enabling role-based access control"};
    case SwitchEvent::AccountPromoted:
      return {"update", "user",
              "account promoted to administrator while enabling role-based access control"};
    case SwitchEvent::ModeChanged:
      return {"update", "system", "changed the 'accessControlMode' security setting to role_based"};
    case SwitchEvent::AdministratorDiscarded:
      return {"delete", "user",
              "administrator account discarded: enabling role-based access control failed before "
              "the mode "
              "was written"};
    case SwitchEvent::PromotionKept:
      return {
          "update", "user",
          "role-based access control was not enabled after this promotion; the account keeps the "
          "administrator role"};
  }
  return {};
}

}  // namespace

std::filesystem::path switch_journal_path(const std::filesystem::path& data_folder) {
  return config_folder(data_folder) / kJournalFileName;
}

void check_pending_switch(const std::filesystem::path& data_folder) {
  if (!journal_absent(data_folder)) pending();
}

std::vector<std::uint8_t> switch_journal_entropy(const std::filesystem::path& data_folder) {
  std::optional<db::Key32> key;
  try {
    key = db::load_audit_key(data_folder);
  } catch (const AppError& e) {
    logger()->warn("access-control switch journal key unavailable kind={}", app_error_kind(e));
    pending();
  }
  if (!key) {
    logger()->warn("access-control switch journal key unavailable reason=audit_key_absent");
    pending();
  }
  std::vector<std::uint8_t> entropy(SWITCH_JOURNAL_LABEL.size() + db::Key32::kSize);
  std::copy(SWITCH_JOURNAL_LABEL.begin(), SWITCH_JOURNAL_LABEL.end(), entropy.begin());
  const std::span<const std::uint8_t, db::Key32::kSize> key_bytes = key->bytes();
  std::copy(key_bytes.begin(), key_bytes.end(),
            entropy.begin() + static_cast<std::ptrdiff_t>(SWITCH_JOURNAL_LABEL.size()));
  return entropy;
}

void write_switch_journal(const std::filesystem::path& data_folder,
                          const AccessControlSwitchRecord& record) {
  const std::string json_text = json::to_json_text(record);
  std::vector<std::uint8_t> blob;
  {
    const Entropy entropy{switch_journal_entropy(data_folder)};
    try {
      blob = platform::seal(util::as_bytes(json_text), entropy.label());
    } catch (const AppError&) {
      pending();
    }
  }

  const std::filesystem::path path = switch_journal_path(data_folder);
  std::error_code ec;
  std::filesystem::create_directories(config_folder(data_folder), ec);
  if (ec) pending();
  std::optional<platform::StagedFile> staged;
  try {
    staged.emplace(path, blob);
  } catch (const AppError&) {
    pending();
  }
  // The no-replace move makes the journal the switch's lock: of two attempts the second
  // fails here, and the first one's journal stays as it is.
  try {
    staged->publish_no_replace();
  } catch (const AppError&) {
    pending();
  }
  try {
    platform::flush_folder(config_folder(data_folder));
  } catch (const AppError&) {
    // Published but maybe not durable: taken back, so the switch does not go on relying on
    // a journal that a crash could lose. Nobody else can have replaced it meanwhile.
    try {
      platform::remove_file(path);
    } catch (const AppError&) {
      // Left for the start-up recovery, which finds nothing changed and rolls nothing back.
    }
    pending();
  }
}

audit::NewAuditEntry switch_audit_event(const AccessControlSwitchRecord& record,
                                        SwitchEvent event) {
  const EventText text = event_text(event);
  audit::NewAuditEntry entry;
  entry.action = std::string(text.action);
  entry.entity_type = std::string(text.entity_type);
  entry.entity_id =
      event == SwitchEvent::ModeChanged ? std::string("accessControlMode") : record.account;
  entry.details = std::string(text.sentence) + " [operation " + record.operation + "]";
  entry.username = record.actor;
  return entry;
}

void record_switch_event_once(db::Pool& pool, const AccessControlSwitchRecord& record,
                              SwitchEvent event) {
  if (event_recorded(pool, record, event)) return;
  audit::log_action(pool, switch_audit_event(record, event));
}

void recover_pending_switch(db::Pool& pool, const std::filesystem::path& data_folder) {
  if (journal_absent(data_folder)) return;  // the common case: nothing to resolve or lock
  const platform::FileLock lock = take_switch_lock(data_folder);
  resolve_or_pending(pool, data_folder);
}

AccessControlSwitchRecord switch_to_role_based(db::Pool& pool,
                                               const std::filesystem::path& data_folder,
                                               const RoleBasedSwitchRequest& request,
                                               const SwitchObserver& observer) {
  const auto observe = [&](SwitchStep step) {
    if (observer) observer(step);
  };

  const std::optional<config::SettingsAccess> before = config::load_settings(data_folder);
  const config::SettingsAccess start = before.value_or(config::SettingsAccess{});
  if (start.access_control_mode == AccessControlMode::RoleBased) {
    throw AppError::validation(std::string(kRoleBasedAlreadyEnabledMessage));
  }
  if (start.role == config::WorkstationRole::Client) {
    throw AppError::validation(std::string(kRoleBasedOnClientMessage));
  }

  const platform::FileLock lock = take_switch_lock(data_folder);
  AccessControlSwitchRecord record;
  record.operation = util::new_uuid_v4();
  record.account = request.account;
  record.original_mode = start.access_control_mode;
  record.role = start.role;
  record.created = request.create;
  record.promoted = request.promote;
  record.actor = request.actor;
  if (record.created) {
    db::Connection connection = pool.acquire();
    record.created_after_rowid = connection.query_one<std::int64_t>(kHighestUserRowidSql);
  }
  // An existing journal is another attempt's: it is left to the start-up recovery.
  write_switch_journal(data_folder, record);
  observe(SwitchStep::JournalWritten);

  try {
    {
      db::Connection connection = pool.acquire();
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      if (request.account_step) request.account_step(connection);
      if (record.created) {
        // SQLite may hand out a rowid again once the highest row is gone; a created row at or
        // below the recorded one could not be told apart by the recovery, so it is not kept.
        const std::optional<std::int64_t> rowid =
            connection.query_optional<std::int64_t>(kUserRowidSql, record.account);
        if (rowid && *rowid <= *record.created_after_rowid) {
          throw AppError::conflict("the administrator account could not be created; try again");
        }
      }
      transaction.commit();
    }
    observe(SwitchStep::AccountChanged);
    if (record.created) record_switch_event_once(pool, record, SwitchEvent::AdministratorCreated);
    if (record.promoted) record_switch_event_once(pool, record, SwitchEvent::AccountPromoted);
    observe(SwitchStep::AccountEventRecorded);
    {
      const config::SettingsLock settings_guard(data_folder);
      const std::optional<config::SettingsAccess> now = config::load_settings(data_folder);
      const config::SettingsAccess current = now.value_or(config::SettingsAccess{});
      if (current.access_control_mode != record.original_mode) pending();
      config::SettingsAccess updated = current;
      updated.access_control_mode = AccessControlMode::RoleBased;
      config::save_settings(settings_guard, data_folder, updated);
    }
    observe(SwitchStep::ModeWritten);
    record_switch_event_once(pool, record, SwitchEvent::ModeChanged);
    observe(SwitchStep::ModeEventRecorded);
    remove_journal(data_folder);
    observe(SwitchStep::JournalRemoved);
    return record;
  } catch (const AppError& failure) {
    logger()->warn("access-control switch step failed, resolving operation={} kind={}",
                   record.operation, app_error_kind(failure));
    resolve_or_pending(pool, data_folder);
    if (config::load_startup_settings(data_folder).access_control_mode ==
        AccessControlMode::RoleBased) {
      return record;
    }
    throw;
  }
}

}  // namespace keldrin::auth

namespace keldrin::auth {

KELDRIN_JSON_RECORD(AccessControlSwitchRecord, "AccessControlSwitchRecord",
                    req("version", &AccessControlSwitchRecord::version),
                    req("operation", &AccessControlSwitchRecord::operation),
                    req("account", &AccessControlSwitchRecord::account),
                    req("original_mode", &AccessControlSwitchRecord::original_mode),
                    req("role", &AccessControlSwitchRecord::role),
                    req("created", &AccessControlSwitchRecord::created),
                    req("promoted", &AccessControlSwitchRecord::promoted),
                    opt("actor", &AccessControlSwitchRecord::actor).no_array_default(),
                    opt_skip("created_after_rowid",
                             &AccessControlSwitchRecord::created_after_rowid))

}  // namespace keldrin::auth
