#pragma once
// Private to the audit module: reading and writing the sealed chain receipts, the lock that
// chained appenders of every process hold across their transaction and the receipt write,
// and the chained append itself, shared by both chains.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "keldrin/core/audit/chain_receipt.hpp"
#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/platform/file_lock.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::audit::detail {

struct ChainReceipt {
  std::int64_t chained_count = 0;
  std::string head_mac;
};

struct ReceiptRead {
  enum class State {
    Absent,  // no receipt file: nothing is known beyond the rows and the anchor
    Valid,
    Invalid,  // present but does not unseal, parse or carry the right MAC
  };
  State state = State::Absent;
  ChainReceipt receipt;
};

// Throws IoError (the system's text, never the path) when the file exists but cannot be
// read.
ReceiptRead read_chain_receipt(const std::filesystem::path& folder, const db::Key32& key,
                               AuditChain chain);

// Seals and replaces the receipt atomically (temporary sibling, flush, rename, folder
// flush). Throws IoError or CryptoError; the old receipt stays on failure.
void write_chain_receipt(const std::filesystem::path& folder, const db::Key32& key,
                         AuditChain chain, const ChainReceipt& receipt);

// The receipt folder of the database a connection is open on (see
// receipt_folder_of_database).
std::optional<std::filesystem::path> receipt_folder_of_connection(db::Connection& connection);

// Serialises the chained appends of one chain: a mutex among the threads of this process,
// then an exclusive lock file beside the receipt among processes. Not held when the folder
// is missing or another process keeps the lock past the busy budget; the append then goes
// ahead without touching the receipt, which only leaves it behind the chain.
class ReceiptLock {
 public:
  ReceiptLock(const std::filesystem::path& folder, AuditChain chain);
  bool held() const noexcept { return file_lock_.has_value(); }

 private:
  std::unique_lock<std::mutex> thread_lock_;
  std::optional<platform::FileLock> file_lock_;
};

// What differs between the chains for the append.
struct ChainAppendShape {
  AuditChain chain;
  const char* name;  // for log lines
  std::string_view newest_mac_sql;
  std::string_view read_anchor_sql;  // legacy_count, chained_count, last_mac, anchor_mac
  std::string_view count_rows_sql;
  std::string_view upsert_anchor_sql;
  std::string_view mac_at_offset_sql;  // mac of the row at OFFSET ? in rowid order
};

// Inserts the new row under the previous MAC (absent: the genesis label) and answers its
// MAC, or nullopt when nothing is to be appended after all.
using InsertChainedRow = std::function<std::optional<std::string>(
    db::Connection& connection, const std::optional<std::string>& prev_mac)>;

// The chained append of either chain: one BEGIN IMMEDIATE transaction that inserts the row
// and brings the anchor forward, then, after the commit and still under the receipt lock, the
// new receipt. The receipt only moves forward along the chain it describes: when the chain
// no longer extends it (rows removed, anchor deleted or rolled back) it is kept as it is, so
// the tampering stays visible to the verification. Throws DatabaseError; a failed receipt
// write is logged and does not fail the committed append.
void append_to_chain(db::Pool& pool, const db::Key32& key, const ChainAppendShape& shape,
                     const InsertChainedRow& insert);

}  // namespace keldrin::audit::detail
