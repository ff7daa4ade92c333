// Chain verification of a long audit trail: one streaming pass that recomputes every row's
// MAC and checks the anchor. Memory must stay flat however many rows there are; the
// counter peak_rss_growth_kib is how much the process's peak resident size rose during the
// walk (the SQLite page cache, capped by the pool's cache size, included); it is left out
// where the kernel cannot reset the peak.
//
// Run:   build/bench/audit_verify_bench
// Rows:  10 000 and 1 000 000 by default; another count for the large case with
//   KELDRIN_BENCH_AUDIT_ROWS=5000000 build/bench/audit_verify_bench
// The trail is written once per row count (about 5 s per million rows) before timing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "keldrin/core/audit/audit_chain.hpp"
#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

// VmRSS or VmHWM of this process, in KiB, from /proc/self/status; -1 when unreadable.
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later), so that the
// peak read after the walk belongs to the walk alone.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

struct Trail {
  testing::TempVault vault;
  db::Key32 audit_key = db::audit_key_file(vault.data_folder());
};

// Writes `rows` chained rows exactly as the appender would, in one transaction.
std::unique_ptr<Trail> build_trail(std::int64_t rows) {
  auto trail = std::make_unique<Trail>();
  db::Connection connection = trail->vault.pool()->acquire();
  db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
  db::Statement insert = connection.prepare(
      "INSERT INTO audit_log (id, user_id, username, action, entity_type, entity_id, patient_id, "
      "details, created_at, prev_mac, mac) VALUES (?, ?, NULL, 'read', 'patient', ?, ?, ?, ?, ?, "
      "?)");
  std::optional<std::string> prev;
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string id = "row-" + std::to_string(i);
    const std::optional<std::string> user = "user-" + std::to_string(i % 7);
    const std::optional<std::string> entity = "doc-" + std::to_string(i);
    const std::optional<std::string> patient = "patient-" + std::to_string(i % 1000);
    const std::optional<std::string> details = "documents=" + std::to_string(i % 13);
    const std::string created_at = "2026-01-31T09:05:07.042Z";
    const auto message = audit::audit_mac_message(id, user, std::nullopt, "read", "patient", entity,
                                                  patient, details, created_at);
    std::string mac = audit::audit_row_mac(trail->audit_key, prev, message);
    insert.reset();
    insert.bind_all(id, user, entity, patient, details, created_at, prev, mac);
    insert.execute();
    prev = std::move(mac);
  }
  if (prev) {
    connection.execute(
        "INSERT INTO audit_chain_anchor (id, legacy_count, chained_count, last_mac, anchor_mac) "
        "VALUES (1, 0, ?, ?, ?)",
        rows, *prev, audit::audit_anchor_mac(trail->audit_key, 0, rows, *prev));
  }
  transaction.commit();
  return trail;
}

Trail& trail_of(std::int64_t rows) {
  static std::map<std::int64_t, std::unique_ptr<Trail>> trails;
  auto& slot = trails[rows];
  if (!slot) slot = build_trail(rows);
  return *slot;
}

void BM_VerifyAuditChain(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  Trail& trail = trail_of(rows);
  const bool measured = reset_peak_rss();
  const long before = status_kib("VmRSS");
  for (auto _ : state) {
    const audit::ChainVerification result =
        audit::verify_audit_chain_rows(trail.vault.pool()->acquire(), trail.audit_key);
    if (!result.intact || result.verified_rows != static_cast<std::uint64_t>(rows)) {
      state.SkipWithError("the trail did not verify");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
  if (measured && before >= 0) {
    state.counters["peak_rss_growth_kib"] = static_cast<double>(status_kib("VmHWM") - before);
  }
}

void verify_sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(10'000);
  std::int64_t large = 1'000'000;
  if (const char* text = std::getenv("KELDRIN_BENCH_AUDIT_ROWS");
      text != nullptr && *text != '\0') {
    large = std::strtoll(text, nullptr, 10);
  }
  if (large > 0) bench->Arg(large);
}
BENCHMARK(BM_VerifyAuditChain)->Apply(verify_sizes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
