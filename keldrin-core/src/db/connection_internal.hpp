#pragma once
// How Pool builds and takes back Connection handles. Private to the database module.

#include <memory>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"

namespace keldrin::db {

struct Connection::Internal {
  static Connection pooled(std::shared_ptr<Pool> pool, std::unique_ptr<detail::RawConnection> raw);
  static Connection borrowed(detail::RawConnection* raw);
  static Connection standalone(std::unique_ptr<detail::RawConnection> raw);
  static detail::RawConnection* raw(const Connection& connection) { return connection.raw_; }
  // Takes the handle out of a pooled Connection without giving it back (shutdown closes it
  // itself); the pool still counts it until Pool::State::vacate.
  static std::unique_ptr<detail::RawConnection> detach(Connection& connection) {
    connection.raw_ = nullptr;
    connection.pool_.reset();
    return std::move(connection.owned_);
  }
  // Called when a pooled Connection goes away.
  static void give_back(Pool& pool, std::unique_ptr<detail::RawConnection> raw) noexcept;
};

}  // namespace keldrin::db
