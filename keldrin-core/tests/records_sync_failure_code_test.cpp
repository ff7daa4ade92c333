#include "keldrin/core/records/sync_failure_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::records {
namespace {

TEST(SyncFailureCode, FollowsTheErrorAndTheFileSize) {
  const std::string ambiguous = "multiple template files were found in the staged edit session";
  const std::string replaced =
      "this staged edit session is stale after the template was replaced; close the word "
      "processor and reopen Edit content";
  constexpr std::uint64_t kLimit = 26'214'400;
  struct Case {
    AppError failure;
    std::uint64_t bytes;
    std::optional<SyncFailureCode> code;  // nullopt: no marker
  };
  const std::vector<Case> cases = {
      {AppError::conflict(ambiguous), 10, SyncFailureCode::Ambiguous},
      // Only the whole message, exactly, is the ambiguous one.
      {AppError::conflict(ambiguous + "."), 10, SyncFailureCode::Stale},
      {AppError::conflict("Multiple template files were found in the staged edit session"), 10,
       SyncFailureCode::Stale},
      {AppError::conflict("the template changed"), kLimit + 1, SyncFailureCode::Stale},
      {AppError::not_found("template t1"), 10, SyncFailureCode::Invalidated},
      {AppError::validation(replaced), kLimit + 1, SyncFailureCode::Invalidated},
      {AppError::validation("TEMPLATE_CHANGE_NOT_RECORDED"), kLimit + 1,
       SyncFailureCode::NotRecorded},
      {AppError::validation("no staged edit session for this template"), 10, std::nullopt},
      {AppError::validation("not a template"), kLimit, SyncFailureCode::InvalidFormat},
      {AppError::validation("not a template"), kLimit + 1, SyncFailureCode::TooLarge},
      {AppError::validation("not a template"), 0, SyncFailureCode::InvalidFormat},
      {AppError::io("disk full"), kLimit + 1, SyncFailureCode::Io},
      {AppError::database("busy"), 10, SyncFailureCode::Io},
      {AppError::session_expired(), 10, SyncFailureCode::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.text() + " bytes=" + std::to_string(c.bytes));
    EXPECT_EQ(sync_failure_code_for(c.failure, c.bytes), c.code);
  }
}

}  // namespace
}  // namespace keldrin::records
