#include "keldrin/core/audit/audit_log.hpp"

#include <chrono>

#include "audit/audit_internal.hpp"
#include "audit/chain_receipt_internal.hpp"
#include "keldrin/core/audit/audit_chain.hpp"
#include "keldrin/core/audit/audit_key.hpp"
#include "keldrin/core/db/database_site.hpp"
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

const detail::ChainAppendShape kMainChainShape{
    AuditChain::Main,
    "main",
    kNewestMac,
    "SELECT legacy_count, chained_count, last_mac, anchor_mac FROM audit_chain_anchor WHERE id = 1",
    "SELECT COUNT(*) FROM audit_log",
    "INSERT INTO audit_chain_anchor (id, legacy_count, chained_count, last_mac, anchor_mac) "
    "VALUES (1, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET legacy_count = excluded.legacy_count, "
    "chained_count = excluded.chained_count, last_mac = excluded.last_mac, "
    "anchor_mac = excluded.anchor_mac",
    "SELECT mac FROM audit_log ORDER BY rowid LIMIT 1 OFFSET ?",
};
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

    detail::append_to_chain(
        pool, key, kMainChainShape,
        [&](db::Connection& connection,
            const std::optional<std::string>& prev_mac) -> std::optional<std::string> {
          if (falls_under_record_once(entry) &&
              connection.query_one<bool>(kRecordOnceExists, entry.action, entry.entity_type,
                                         entry.entity_id, entry.details)) {
            return std::nullopt;
          }
          const std::vector<std::uint8_t> message =
              audit_mac_message(id, entry.user_id, entry.username, entry.action, entry.entity_type,
                                entry.entity_id, entry.patient_id, entry.details, created_at);
          std::string mac = audit_row_mac(key, prev_mac, message);
          connection.execute(kInsertChained, id, entry.user_id, entry.username, entry.action,
                             entry.entity_type, entry.entity_id, entry.patient_id, entry.details,
                             created_at, prev_mac, mac);
          return mac;
        });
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
    connection.execute(kInsertIntegrityFailureOnce, id, entity_id,
                       kPermissionIntegrityFailureDetails, entity_id,
                       kPermissionIntegrityFailureDetails);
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
