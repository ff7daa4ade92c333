#include "keldrin/core/audit/chain_receipt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "audit/audit_internal.hpp"
#include "audit/chain_receipt_internal.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_chain.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/seal.hpp"

namespace keldrin::audit {
namespace {

// Sealing labels and MAC domains, one per chain, so that one chain's receipt can never stand
// in for the other's and a receipt MAC can never pass for an anchor MAC (whose text starts
// with a digit). Fixed: receipts sealed under them exist on disk.
constexpr std::string_view kMainSealLabel = "keldrin-audit-chain-receipt-v1";
constexpr std::string_view kMcpSealLabel = "keldrin-mcp-audit-chain-receipt-v1";
constexpr std::string_view kMainMacDomain = "audit-chain-receipt";
constexpr std::string_view kMcpMacDomain = "mcp-audit-chain-receipt";
constexpr std::string_view kFormatLine = "1";

// A receipt is under 200 bytes; anything much larger is not one.
constexpr std::size_t kMaxReceiptBytes = 4096;

std::string_view seal_label(AuditChain chain) {
  return chain == AuditChain::Main ? kMainSealLabel : kMcpSealLabel;
}

std::string receipt_mac(const db::Key32& key, AuditChain chain, std::int64_t count,
                        std::string_view head) {
  std::string text(chain == AuditChain::Main ? kMainMacDomain : kMcpMacDomain);
  text += ':';
  text += std::to_string(count);
  text += ':';
  text += head;
  detail::HmacSha256 hmac(key);
  hmac.update(text);
  return mac_hex(hmac.finish());
}

bool is_mac_text(std::string_view text) {
  if (text.size() != kMacHexLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// nullopt when the file does not exist. Throws OsError for any other failure.
std::optional<std::vector<std::uint8_t>> read_capped(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw platform::OsError(errno);
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw platform::OsError(error);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > kMaxReceiptBytes) break;
  }
  ::close(fd);
  return bytes;
}

// Lines: format, chained count (plain decimal), head MAC, receipt MAC.
std::optional<detail::ChainReceipt> parse(std::string_view text, const db::Key32& key,
                                          AuditChain chain) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with '\n'
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() != 4 || lines[0] != kFormatLine) return std::nullopt;
  const std::string_view count_text = lines[1];
  if (count_text.empty() || (count_text.size() > 1 && count_text[0] == '0')) return std::nullopt;
  std::int64_t count = 0;
  const auto [end, error] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (error != std::errc() || end != count_text.data() + count_text.size() || count < 1)
    return std::nullopt;
  if (!is_mac_text(lines[2]) || !is_mac_text(lines[3])) return std::nullopt;
  if (!detail::constant_time_equal(receipt_mac(key, chain, count, lines[2]), lines[3]))
    return std::nullopt;
  return detail::ChainReceipt{count, std::string(lines[2])};
}

// Threads of this process queue here before they try the lock file, one mutex per chain.
std::mutex& thread_mutex(AuditChain chain) {
  static std::mutex main;
  static std::mutex mcp;
  return chain == AuditChain::Main ? main : mcp;
}

constexpr std::chrono::milliseconds kLockRetryPause{2};

}  // namespace

std::filesystem::path chain_receipt_path(const std::filesystem::path& receipt_folder,
                                         AuditChain chain) {
  return receipt_folder /
         (chain == AuditChain::Main ? kAuditChainReceiptName : kMcpAuditChainReceiptName);
}

std::optional<std::filesystem::path> receipt_folder_of_database(
    const std::filesystem::path& database_file) {
  if (database_file.empty()) return std::nullopt;
  const std::filesystem::path folder = database_file.parent_path();
  if (folder.filename() != "db") return std::nullopt;
  return folder.parent_path() / "secure";
}

namespace detail {

ReceiptRead read_chain_receipt(const std::filesystem::path& folder, const db::Key32& key,
                               AuditChain chain) {
  const std::optional<std::vector<std::uint8_t>> blob =
      read_capped(chain_receipt_path(folder, chain));
  if (!blob) return {};
  ReceiptRead result;
  result.state = ReceiptRead::State::Invalid;
  if (blob->size() > kMaxReceiptBytes) return result;
  const std::optional<std::vector<std::uint8_t>> plain = platform::unseal(*blob, seal_label(chain));
  if (!plain || plain->empty()) return result;
  const std::string text(plain->begin(), plain->end());
  if (auto receipt = parse(text, key, chain)) {
    result.state = ReceiptRead::State::Valid;
    result.receipt = std::move(*receipt);
  }
  return result;
}

void write_chain_receipt(const std::filesystem::path& folder, const db::Key32& key,
                         AuditChain chain, const ChainReceipt& receipt) {
  std::string text(kFormatLine);
  text += '\n';
  text += std::to_string(receipt.chained_count);
  text += '\n';
  text += receipt.head_mac;
  text += '\n';
  text += receipt_mac(key, chain, receipt.chained_count, receipt.head_mac);
  text += '\n';
  const std::vector<std::uint8_t> blob =
      platform::seal(std::span<const std::uint8_t>(
                         reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                     seal_label(chain));
  platform::write_file_atomic(chain_receipt_path(folder, chain), blob);
}

std::optional<std::filesystem::path> receipt_folder_of_connection(db::Connection& connection) {
  const auto file = connection.query_optional<std::string>(
      "SELECT file FROM pragma_database_list WHERE name = 'main'");
  if (!file) return std::nullopt;
  return receipt_folder_of_database(*file);
}

ReceiptLock::ReceiptLock(const std::filesystem::path& folder, AuditChain chain)
    : thread_lock_(thread_mutex(chain)) {
  std::filesystem::path path = chain_receipt_path(folder, chain);
  path += ".lock";
  const auto deadline = std::chrono::steady_clock::now() + db::BUSY_BUDGET;
  try {
    for (;;) {
      file_lock_ = platform::FileLock::try_lock(path);
      if (file_lock_ || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kLockRetryPause);
    }
  } catch (const AppError& error) {
    audit_logger()->warn("audit chain receipt lock unavailable chain={} error_kind={}",
                         chain == AuditChain::Main ? "main" : "mcp", app_error_kind(error));
    return;
  }
  if (!file_lock_) {
    audit_logger()->warn(
        "audit chain receipt lock still held elsewhere; appending without receipt chain={}",
        chain == AuditChain::Main ? "main" : "mcp");
  }
}

namespace {

struct AnchorRow {
  std::int64_t legacy_count = 0;
  std::int64_t chained_count = 0;
  std::string last_mac;
  std::string anchor_mac;
};

std::optional<AnchorRow> read_anchor(db::Connection& connection, std::string_view sql) {
  db::Statement statement = connection.prepare(sql);
  if (!statement.step()) return std::nullopt;
  return AnchorRow{statement.column<std::int64_t>(0), statement.column<std::int64_t>(1),
                   statement.column<std::string>(2), statement.column<std::string>(3)};
}

// Whether the chain as it stood before this append continues the receipt: the anchor is
// genuine and either equals the receipt (the usual case: both were written by the last
// append) or counts more rows, and the row at the receipt's count carries the receipt's head
// (the receipt fell behind, for instance after a crash between a commit and its receipt).
bool continues_receipt(db::Connection& connection, const db::Key32& key,
                       const ChainAppendShape& shape, const std::optional<AnchorRow>& before,
                       const std::optional<std::string>& newest_mac, const ChainReceipt& receipt) {
  if (!before || !newest_mac || *newest_mac != before->last_mac) return false;
  const std::string expected =
      audit_anchor_mac(key, before->legacy_count, before->chained_count, before->last_mac);
  if (!constant_time_equal(expected, before->anchor_mac)) return false;
  if (before->chained_count == receipt.chained_count) return before->last_mac == receipt.head_mac;
  if (before->chained_count < receipt.chained_count || before->legacy_count < 0) return false;
  const auto mac_then = connection.query_optional<std::optional<std::string>>(
      shape.mac_at_offset_sql, before->legacy_count + receipt.chained_count - 1);
  return mac_then && *mac_then && **mac_then == receipt.head_mac;
}

}  // namespace

void append_to_chain(db::Pool& pool, const db::Key32& key, const ChainAppendShape& shape,
                     const InsertChainedRow& insert) {
  const db::ConnectOptions& options = pool.connect_options();
  const std::optional<std::filesystem::path> folder =
      options.in_memory ? std::nullopt
                        : receipt_folder_of_database(std::filesystem::absolute(options.file));

  // The connection first: a thread never waits for the receipt lock while the lock's holder
  // waits for a pooled connection that thread holds.
  db::Connection connection = pool.acquire();
  std::optional<ReceiptLock> lock;
  std::optional<ReceiptRead> receipt;
  if (folder) {
    lock.emplace(*folder, shape.chain);
    if (lock->held()) {
      try {
        receipt = read_chain_receipt(*folder, key, shape.chain);
      } catch (const AppError& error) {
        audit_logger()->warn("audit chain receipt unreadable; left as it is chain={} error_kind={}",
                             shape.name, app_error_kind(error));
      }
    }
  }

  std::optional<ChainReceipt> next;
  {
    // The write lock from the first statement on: no two appenders, in any process, can
    // read the same newest MAC, and the anchor always counts exactly the rows.
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);

    const std::optional<AnchorRow> before = read_anchor(connection, shape.read_anchor_sql);
    // A newest row without a MAC (table empty, or an unchained row written by a process
    // without the key) starts the link afresh from the genesis label.
    std::optional<std::string> prev_mac;
    if (auto newest = connection.query_optional<std::optional<std::string>>(shape.newest_mac_sql)) {
      prev_mac = std::move(*newest);
    }

    const std::optional<std::string> mac = insert(connection, prev_mac);
    if (!mac) {
      transaction.commit();
      return;
    }

    std::int64_t legacy_count = 0;
    std::int64_t chained_count = 0;
    if (before) {
      legacy_count = before->legacy_count;
      chained_count = before->chained_count + 1;
    } else {
      // First chained row: every row before it (the new one is counted) is legacy.
      legacy_count = connection.query_one<std::int64_t>(shape.count_rows_sql) - 1;
      chained_count = 1;
    }
    const std::string anchor_mac = audit_anchor_mac(key, legacy_count, chained_count, *mac);
    connection.execute(shape.upsert_anchor_sql, legacy_count, chained_count, *mac, anchor_mac);

    if (receipt) {
      if (receipt->state == ReceiptRead::State::Absent ||
          (receipt->state == ReceiptRead::State::Valid &&
           continues_receipt(connection, key, shape, before, prev_mac, receipt->receipt))) {
        next = ChainReceipt{chained_count, *mac};
      } else {
        // Moving the receipt to this chain would launder whatever cut it off.
        audit_logger()->warn("audit chain does not continue its receipt; receipt kept chain={}",
                             shape.name);
      }
    }
    transaction.commit();
  }

  // After the commit, so that a receipt never counts a row the database does not hold; still
  // under the lock, so that receipts are written in the order of the commits.
  if (next) {
    try {
      write_chain_receipt(*folder, key, shape.chain, *next);
    } catch (const AppError& error) {
      audit_logger()->warn("audit chain receipt not written chain={} error_kind={}", shape.name,
                           app_error_kind(error));
    }
  }
}

}  // namespace detail
}  // namespace keldrin::audit
