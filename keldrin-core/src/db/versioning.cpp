#include "keldrin/core/db/versioning.hpp"

#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"

namespace keldrin::db {
namespace {

// Names are spliced into SQL, so anything but a plain identifier is a programming error.
std::string_view checked_identifier(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name) {
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok || (name[0] >= '0' && name[0] <= '9')) {
    throw AppError::validation("invalid version counter identifier");
  }
  return name;
}

std::string sql(std::string_view a, std::string_view table, std::string_view b,
                std::string_view column = {}, std::string_view c = {}) {
  std::string out(a);
  out += checked_identifier(table);
  out += b;
  if (!column.empty()) {
    out += column;
    out += c;
  }
  return out;
}

}  // namespace

std::int64_t read_version(Connection& executor, std::string_view table, std::string_view column,
                          std::string_view id) {
  return with_database_site("versioning::read_version", [&] {
    std::string text = "SELECT " + std::string(checked_identifier(column)) + " FROM " +
                       std::string(checked_identifier(table)) + " WHERE id = ?";
    return executor.query_optional<std::int64_t>(text, id).value_or(0);
  });
}

void bump_version(Connection& executor, std::string_view table, std::string_view column,
                  std::string_view id) {
  with_database_site("versioning::bump_version", [&] {
    std::string col(checked_identifier(column));
    executor.execute(sql("UPDATE ", table, " SET " + col + " = " + col + " + 1 WHERE id = ?"), id);
  });
}

void bump_version_if_current(Connection& executor, std::string_view table, std::string_view column,
                             std::string_view id, std::string_view label, std::int64_t expected) {
  with_database_site("versioning::bump_version_if_current", [&] {
    std::string col(checked_identifier(column));
    auto changed =
        executor.execute(sql("UPDATE ", table,
                             " SET " + col + " = " + col + " + 1 WHERE id = ? AND " + col + " = ?"),
                         id, expected);
    if (changed > 0) return;
    bool exists =
        executor.query_one<bool>(sql("SELECT EXISTS(SELECT 1 FROM ", table, " WHERE id = ?)"), id);
    if (exists) {
      throw AppError::conflict(std::string(label) +
                               " was modified by another session. Please reload and try again.");
    }
    throw AppError::not_found(std::string(label) + " not found");
  });
}

}  // namespace keldrin::db
