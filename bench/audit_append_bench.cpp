// Audit append throughput: chained appends (BEGIN IMMEDIATE, newest MAC, insert, anchor
// upsert) from one writer and from two writers contending for the write lock on one pool,
// each append a durable transaction of its own.
//
// Run:   build/bench/audit_append_bench
// Time and items per second are per writer: with two threads the appends of both writers
// together run at twice the reported rate.

#include <benchmark/benchmark.h>

#include <memory>

#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

struct BenchVault {
  testing::TempVault vault{testing::TempVault::Options{true, 4}};
  db::Key32 audit_key = db::audit_key_file(vault.data_folder());
};

// One vault for every run and thread; built on first use (thread-safe static).
BenchVault& shared_vault() {
  static BenchVault vault;
  return vault;
}

void BM_AuditChainedAppend(benchmark::State& state) {
  BenchVault& bench = shared_vault();
  audit::NewAuditEntry entry;
  entry.action = "read";
  entry.entity_type = "patient";
  entry.user_id = "user-" + std::to_string(state.thread_index());
  entry.entity_id = "8d3c2a8e-5f41-4e0c-9a53-0c8f0b1f6a27";
  entry.details = "documents=3";
  for (auto _ : state) {
    audit::append_chained_entry(*bench.vault.pool(), bench.audit_key, entry);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Contention must never cost the chain its integrity.
    const auto result =
        audit::verify_audit_chain_rows(bench.vault.pool()->acquire(), bench.audit_key);
    if (!result.intact) state.SkipWithError("the chain does not verify after the run");
  }
}
BENCHMARK(BM_AuditChainedAppend)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
