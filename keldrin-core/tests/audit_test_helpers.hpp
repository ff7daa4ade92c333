#pragma once
// Helpers shared by the audit tests: the shared temporary vault with a sealed audit key, raw
// row access for setting up and damaging trails, and child processes that run appends of their
// own (the audit key slot is process-wide and write-once, so anything that installs a key
// runs in a child).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/open_database.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::audittest {

inline db::Key32 random_key() {
  const std::vector<std::uint8_t> bytes = util::random_bytes(db::Key32::kSize);
  return db::Key32(std::span<const std::uint8_t, db::Key32::kSize>(bytes.data(), db::Key32::kSize));
}

// The shared temporary vault plus its sealed audit key, made as the desktop set-up makes it.
class Vault {
 public:
  Vault() : audit_key_(db::audit_key_file(vault_.data_folder())) {}

  // Another pool on the same file, as a second program (or a forked child) opens it.
  std::shared_ptr<db::Pool> open() const { return db::open_database(vault_.open_options()); }

  db::Pool& pool() { return *vault_.pool(); }
  const std::filesystem::path& data_folder() const { return vault_.data_folder(); }
  const db::Key32& audit_key() const { return audit_key_; }

  std::int64_t count(const std::string& sql) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::int64_t>(sql);
  }
  void exec(const std::string& sql) {
    db::Connection connection = pool().acquire();
    connection.execute_batch(sql);
  }

 private:
  testing::TempVault vault_;
  db::Key32 audit_key_;
};

// One `audit_log` row as stored, in rowid order.
struct StoredRow {
  std::string id;
  std::optional<std::string> user_id;
  std::string action;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::optional<std::string> details;
  std::string created_at;
  std::optional<std::string> prev_mac;
  std::optional<std::string> mac;
};

inline std::vector<StoredRow> stored_rows(db::Pool& pool) {
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(
      "SELECT id, user_id, action, entity_type, entity_id, details, created_at, prev_mac, mac "
      "FROM audit_log ORDER BY rowid");
  std::vector<StoredRow> rows;
  while (statement.step()) {
    rows.push_back(
        {statement.column<std::string>(0), statement.column<std::optional<std::string>>(1),
         statement.column<std::string>(2), statement.column<std::string>(3),
         statement.column<std::optional<std::string>>(4),
         statement.column<std::optional<std::string>>(5), statement.column<std::string>(6),
         statement.column<std::optional<std::string>>(7),
         statement.column<std::optional<std::string>>(8)});
  }
  return rows;
}

struct StoredAnchor {
  std::int64_t legacy_count;
  std::int64_t chained_count;
  std::string last_mac;
  std::string anchor_mac;
};

inline std::optional<StoredAnchor> stored_anchor(db::Pool& pool,
                                                 const std::string& table = "audit_chain_anchor") {
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(
      "SELECT legacy_count, chained_count, last_mac, anchor_mac FROM " + table + " WHERE id = 1");
  if (!statement.step()) return std::nullopt;
  return StoredAnchor{statement.column<std::int64_t>(0), statement.column<std::int64_t>(1),
                      statement.column<std::string>(2), statement.column<std::string>(3)};
}

// Thrown inside a child to report a failed check to the parent.
inline void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// A forked child that runs one function. wait() answers the child's failure text, empty on
// success. The child never returns into the test framework: it ends with _exit.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string failure;
      try {
        body();
      } catch (const std::exception& e) {
        failure = std::string("child: ") + e.what();
      } catch (...) {
        failure = "child: unknown exception";
      }
      if (!failure.empty()) (void)!::write(fds[1], failure.data(), failure.size());
      ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) wait();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string wait() {
    if (pid_ <= 0) return result_;
    std::string message;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0) message.append(buffer, n);
    ::close(read_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (message.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      message = "child ended abnormally";
    }
    result_ = message;
    return result_;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string result_;
};

// The messages a capture collected, in order.
inline std::vector<std::string> messages_of(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) out.push_back(line.message);
  return out;
}

inline std::string run_in_child(const std::function<void()>& body) {
  ChildProcess child(body);
  return child.wait();
}

}  // namespace keldrin::audittest
