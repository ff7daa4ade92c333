#pragma once
// The checks of a restore verification: one vault database (opened by the caller, with its
// pool) together with the data folder of its stored files. They read and count and write
// what they find into the caller's RestoreVerificationReport; they never repair, except
// that in post-restore mode the stored tag counts are switched off (tag_totals_check.hpp).
//
// Steps, in order: integrity_check, foreign_key_check, row_counts, documents,
// library_documents (stored_file_checks.hpp), tag_totals, audit_chain. Each step takes its
// own connection through acquire_for_check and gives it back before the next one begins.
// A step that cannot get a connection in time (the pool timed out on every attempt) ends
// the run: the run answers that step and the report holds only the findings before it.
// Every other failure is a finding in the report and the run goes on.
//
// Everything appended to `problems` fails the verification; `warnings` are information.
// Blocking (run on a worker thread). The report is borrowed exclusively for the run.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/storage/check_connection.hpp"

namespace keldrin::db {
class Pool;
namespace tag_stats_fill {
class TotalsRecount;
}
}  // namespace keldrin::db

namespace keldrin::storage {

inline constexpr std::string_view kIntegrityCouldNotRunProblem =
    "the database integrity check could not run";
inline constexpr std::string_view kForeignKeyCouldNotRunProblem =
    "the foreign-key check could not run";
inline constexpr std::string_view kAuditChainUnreadableProblem =
    "the activity log's chain could not be read";
inline constexpr std::string_view kAuditChainIntact = "intact";
inline constexpr std::string_view kAuditChainBroken = "broken";

// The tables whose rows are counted, in the order they are counted. A table missing from
// the database under test gets no entry.
inline constexpr std::array<std::string_view, 9> kRowCountTables = {
    "patients",          "documents",
    "library_documents", "document_templates",
    "patient_relations", "document_annotations",
    "model_groups",      "users",
    "audit_log"};

// "the database failed its integrity check ({n} finding(s))"
std::string integrity_failed_problem(std::uint64_t findings);
// "{count} row(s) in {table} point at a missing parent row"
std::string foreign_key_problem(std::uint64_t count, std::string_view table);
// "the activity log's tamper-evident chain does not verify (after {rows} row(s))"
std::string audit_chain_broken_problem(std::uint64_t rows);

// The verdict on the rows of "PRAGMA integrity_check": none when they are exactly one "ok",
// otherwise the problem sentence counting every row returned.
std::optional<std::string> integrity_problem(const std::vector<std::string>& rows);

// The steps on their own. Each answers the step when it gave up on a connection.
std::optional<RestoreCheckStep> check_integrity(db::Pool& pool,
                                                records::RestoreVerificationReport& report,
                                                const RetryPause& pause = {});
std::optional<RestoreCheckStep> check_foreign_keys(db::Pool& pool,
                                                   records::RestoreVerificationReport& report,
                                                   const RetryPause& pause = {});
std::optional<RestoreCheckStep> count_rows(db::Pool& pool,
                                           records::RestoreVerificationReport& report,
                                           const RetryPause& pause = {});

// integrity_check, foreign_key_check, row_counts, documents, library_documents. The
// post-restore verification calls it directly.
std::optional<RestoreCheckStep> verify_restored_database(db::Pool& pool,
                                                         const std::filesystem::path& data_root,
                                                         records::RestoreVerificationReport& report,
                                                         const RetryPause& pause = {});

// audit_chain: verifies the `audit_log` chain under `audit_key`. Sets `auditChain` to "intact"
// or "broken" and `auditRowsVerified`; a chain that does not verify or cannot be read is a
// problem, not a failed step.
std::optional<RestoreCheckStep> verify_restored_audit_chain(
    db::Pool& pool, records::RestoreVerificationReport& report, const db::Key32& audit_key,
    const RetryPause& pause = {});

// The whole run for a backup's restore test: verify_restored_database, then the tag totals
// step in backup mode (nothing is written), then, only with an audit key, the audit chain.
// Without a key `auditChain` and `auditRowsVerified` keep the caller's values. nullopt when
// every step ran; otherwise the step that gave up on a connection, where the run stopped.
std::optional<RestoreCheckStep> run_restore_checks(db::Pool& pool,
                                                   const std::filesystem::path& data_root,
                                                   records::RestoreVerificationReport& report,
                                                   const std::optional<db::Key32>& audit_key,
                                                   db::tag_stats_fill::TotalsRecount& recount,
                                                   const RetryPause& pause = {});

}  // namespace keldrin::storage
