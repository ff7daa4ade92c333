#pragma once
// The tag_totals step of a restore verification: may a search on the database under test
// rely on its stored tag counts? The answer goes to the report's `tagStats` and, when
// something is off, to its `warnings`; it never fails the verification.
//
// Backup mode (post_restore false) only observes. Post-restore mode checks the live vault
// right after a restore and switches the counts off (valid = 0) when their schema is only
// partly there or a recount disagrees, so that searches count exactly until the upkeep has
// rebuilt them. Blocking; holds at most one connection at a time and none while the recount
// runs (the recount takes its own from the same pool).

#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/storage/check_connection.hpp"

namespace keldrin::db {
class Pool;
namespace tag_stats_fill {
class TotalsRecount;
}
}  // namespace keldrin::db

namespace keldrin::storage {

inline constexpr std::string_view kTagTotalsUnreadable = "unreadable";
inline constexpr std::string_view kTagTotalsSchemaIncomplete = "schema_incomplete";
inline constexpr std::string_view kTagTotalsUnreadableWarning =
    "the stored tag search totals could not be read";
inline constexpr std::string_view kTagTotalsNotCheckedWarning =
    "the stored tag search totals could not be checked";
// The reason the post-restore recount gives its switch-off.
inline constexpr std::string_view kPostRestoreReason = "post-restore";

// "the stored tag search totals are switched off: {tables} of their tables and {triggers} of
// their database triggers are missing (tag searches count exactly)"
std::string tag_totals_schema_warning(unsigned missing_tables, unsigned missing_triggers);
// Post-restore: "the stored tag search totals did not match the records ({n} finding(s)); they
// were switched off and are being rebuilt, tag searches count exactly meanwhile". Backup:
// "the stored tag search totals in this backup do not match its records ({n} finding(s)); a
// clinic restored from it rebuilds them".
std::string tag_totals_mismatch_warning(bool post_restore, std::uint64_t findings);

// Answers RestoreCheckStep::TagTotals when a connection could not be had in time (also when
// the recount reports the pool's time-out); `tagStats` is then left as it was.
std::optional<RestoreCheckStep> tag_stats_status(db::Pool& pool,
                                                 records::RestoreVerificationReport& report,
                                                 bool post_restore,
                                                 db::tag_stats_fill::TotalsRecount& recount,
                                                 const RetryPause& pause = {});

}  // namespace keldrin::storage
