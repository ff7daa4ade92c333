#include "keldrin/core/audit/audit_log.hpp"

#include <chrono>

#include "audit/audit_internal.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/audit/audit_chain.hpp"
#include "keldrin/core/audit/audit_key.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::audit {
namespace {

constexpr std::string_view kInsertUnchained =
    "INSERT INTO audit_log (id, user_id, username, action, entity_type, entity_id, patient_id, "
    "details) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kRecordOnceExists =
    "SELECT EXISTS(SELECT 1 FROM audit_log WHERE action = ? AND entity_type = ? AND entity_id IS ? "
    "AND details = ?)";
constexpr std::string_view kNewestMac = "SELECT mac FROM audit_log ORDER BY rowid DESC LIMIT 1";
constexpr std::string_view kInsertChained =
    "INSERT INTO audit_log (id, user_id, username, action, entity_type, entity_id, patient_id, "
    "details, created_at, prev_mac, mac) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kReadAnchorCounts =
    "SELECT legacy_count, chained_count FROM audit_chain_anchor WHERE id = 1";
constexpr std::string_view kCountRows = "SELECT COUNT(*) FROM audit_log";
constexpr std::string_view kUpsertAnchor =
    "INSERT INTO audit_chain_anchor (id, legacy_count, chained_count, last_mac, anchor_mac) "
    "VALUES (1, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET legacy_count = excluded.legacy_count, "
    "chained_count = excluded.chained_count, last_mac = excluded.last_mac, "
    "anchor_mac = excluded.anchor_mac";
constexpr std::string_view kInsertIntegrityFailureOnce =
    "INSERT INTO audit_log (id, action, entity_type, entity_id, details) "
    "SELECT ?, 'access_denied', 'system', ?, ? WHERE NOT EXISTS (SELECT 1 FROM audit_log "
    "WHERE action = 'access_denied' AND entity_type = 'system' AND entity_id = ? AND details = ?)";
constexpr std::string_view kEntryExists =
    "SELECT EXISTS(SELECT 1 FROM audit_log WHERE action = ? AND entity_type = ? AND entity_id = ? "
    "AND details = ?)";
constexpr std::string_view kEntryExistsWithoutEntity =
    "SELECT EXISTS(SELECT 1 FROM audit_log WHERE action = ? AND entity_type = ? AND entity_id IS "
    "NULL AND details = ?)";

bool falls_under_record_once(const NewAuditEntry& entry) {
  return entry.entity_type == "system" && entry.action == "access_denied" && entry.details &&
         *entry.details == kPermissionIntegrityFailureDetails;
}

void append_unchained(db::Pool& pool, const NewAuditEntry& entry) {
  const std::string id = util::new_uuid_v4();
  db::Connection connection = pool.acquire();
  connection.execute(kInsertUnchained, id, entry.user_id, entry.username, entry.action,
                     entry.entity_type, entry.entity_id, entry.patient_id, entry.details);
}

}  // namespace

void append_chained_entry(db::Pool& pool, const db::Key32& key, const NewAuditEntry& entry) {
  db::with_database_site("audit::append_chained_entry", [&] {
    // Both are made before the write lock is taken, to keep the locked section short. Under
    // contention a row may therefore be chained after one with a later created_at: chain
    // order is rowid order, created_at only the display order.
    const std::string id = util::new_uuid_v4();
    const std::string created_at = util::format_utc_millis(std::chrono::system_clock::now());

    db::Connection connection = pool.acquire();
    // The write lock from the first statement on: no two appenders, in any process, can read
    // the same newest MAC, and the anchor always counts exactly the rows.
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);

    if (falls_under_record_once(entry)) {
      const bool exists = connection.query_one<bool>(kRecordOnceExists, entry.action,
                                                     entry.entity_type, entry.entity_id, entry.details);
      if (exists) {
        transaction.commit();
        return;
      }
    }

    // A newest row without a MAC (table empty, or an unchained row written by a process
    // without the key) starts the link afresh from the genesis label.
    std::optional<std::string> prev_mac;
    if (auto newest = connection.query_optional<std::optional<std::string>>(kNewestMac)) {
      prev_mac = std::move(*newest);
    }

    const std::vector<std::uint8_t> message =
        audit_mac_message(id, entry.user_id, entry.username, entry.action, entry.entity_type,
                          entry.entity_id, entry.patient_id, entry.details, created_at);
    const std::string mac = audit_row_mac(key, prev_mac, message);

    connection.execute(kInsertChained, id, entry.user_id, entry.username, entry.action,
                       entry.entity_type, entry.entity_id, entry.patient_id, entry.details, created_at,
                       prev_mac, mac);

    std::int64_t legacy_count = 0;
    std::int64_t chained_count = 0;
    {
      db::Statement anchor = connection.prepare(kReadAnchorCounts);
      if (anchor.step()) {
        legacy_count = anchor.column<std::int64_t>(0);
        chained_count = anchor.column<std::int64_t>(1) + 1;
      } else {
        // First chained row: every row before it (the new one is counted) is legacy.
        legacy_count = connection.query_one<std::int64_t>(kCountRows) - 1;
        chained_count = 1;
      }
    }
    const std::string anchor_mac = audit_anchor_mac(key, legacy_count, chained_count, mac);
    connection.execute(kUpsertAnchor, legacy_count, chained_count, mac, anchor_mac);

    transaction.commit();
  });
}

void log_action(db::Pool& pool, const NewAuditEntry& entry) {
  db::with_database_site("audit::log_action", [&] {
    try {
      if (const db::Key32* key = installed_audit_key()) {
        append_chained_entry(pool, *key, entry);
      } else {
        append_unchained(pool, entry);
      }
    } catch (const AppError& error) {
      // The only trace of a lost entry when the caller treats the append as best effort.
      detail::audit_logger()->warn("audit log write failed (action={}, entity_type={}): {}",
                                   entry.action, entry.entity_type, error.text());
      throw;
    }
  });
}

void record_permission_integrity_failure(db::Pool& pool, const db::Key32* key,
                                         std::string_view entity_id) {
  db::with_database_site("audit::record_permission_integrity_failure", [&] {
    if (key == nullptr) key = installed_audit_key();
    if (key != nullptr) {
      NewAuditEntry entry;
      entry.action = "access_denied";
      entry.entity_type = "system";
      entry.entity_id = std::string(entity_id);
      entry.details = std::string(kPermissionIntegrityFailureDetails);
      append_chained_entry(pool, *key, entry);
      return;
    }
    const std::string id = util::new_uuid_v4();
    db::Connection connection = pool.acquire();
    connection.execute(kInsertIntegrityFailureOnce, id, entity_id, kPermissionIntegrityFailureDetails,
                       entity_id, kPermissionIntegrityFailureDetails);
  });
}

bool audit_entry_exists(db::Pool& pool, std::string_view action, std::string_view entity_type,
                        std::string_view entity_id, std::string_view details) {
  return db::with_database_site("audit::audit_entry_exists", [&] {
    db::Connection connection = pool.acquire();
    return connection.query_one<bool>(kEntryExists, action, entity_type, entity_id, details);
  });
}

bool audit_entry_exists_without_entity(db::Pool& pool, std::string_view action,
                                       std::string_view entity_type, std::string_view details) {
  return db::with_database_site("audit::audit_entry_exists_without_entity", [&] {
    db::Connection connection = pool.acquire();
    return connection.query_one<bool>(kEntryExistsWithoutEntity, action, entity_type, details);
  });
}

std::string import_queued_details(std::uint64_t count, std::optional<std::string_view> upload_id) {
  std::string text = "queued " + std::to_string(count) + " document(s) for import into a patient";
  if (upload_id) {
    text += " (upload ";
    text += *upload_id;
    text += ')';
  }
  return text;
}

}  // namespace keldrin::audit
