#pragma once
// Runs a repository operation as one database call site: a DatabaseError that leaves it goes
// through map_database_error with the site's name, so busy and locked failures are logged
// once, naming the operation.
//
//   records::Patient get(...) {
//     return with_database_site("patient_repository::get", [&] { ... });
//   }
//
// Operations call one another (an update re-reads through get); only the outermost site on
// the thread converts, so one failure gives one warning, naming the operation the caller
// asked for. Errors of other kinds (NotFound, Conflict, ValidationError) pass unchanged.

#include <string_view>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"

namespace keldrin::db {

// Marks a call site on this thread while it lives. Code that converts a failure itself
// (because it handles it) opens one, so that the sites it calls leave the failure alone.
class DatabaseSiteScope {
 public:
  DatabaseSiteScope() noexcept;
  ~DatabaseSiteScope();
  DatabaseSiteScope(const DatabaseSiteScope&) = delete;
  DatabaseSiteScope& operator=(const DatabaseSiteScope&) = delete;

  // No other site was open on this thread when this one opened.
  bool outermost() const noexcept { return outermost_; }

 private:
  bool outermost_;
};

template <class Body>
decltype(auto) with_database_site(std::string_view site, Body&& body) {
  DatabaseSiteScope scope;
  try {
    return std::forward<Body>(body)();
  } catch (const AppError& failure) {
    if (failure.kind() != ErrorKind::DatabaseError || !scope.outermost()) throw;
    throw map_database_error(failure, site);
  }
}

}  // namespace keldrin::db
