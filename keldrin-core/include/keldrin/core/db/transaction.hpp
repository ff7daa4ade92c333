#pragma once
// A transaction on one connection: rolled back when it goes out of scope unless committed.

#include "keldrin/core/db/connection.hpp"

namespace keldrin::db {

enum class TransactionBehavior {
  Deferred,   // BEGIN: takes the write lock at the first write
  Immediate,  // BEGIN IMMEDIATE: takes the write lock now, so a read-then-write never
              // fails half-way with SQLITE_BUSY_SNAPSHOT
};

class Transaction {
 public:
  explicit Transaction(Connection& connection,
                       TransactionBehavior behavior = TransactionBehavior::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when neither commit nor rollback ran. Never throws: a failed rollback is
  // logged, and the pool discards a connection that comes back inside a transaction.
  ~Transaction();

  void commit();
  void rollback();
  Connection& connection() noexcept { return connection_; }

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace keldrin::db
