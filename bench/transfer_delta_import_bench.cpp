// Importing a recent-documents delta of 1,000 small documents for 10 existing patients: the
// plan (blocks read and hashed, the patients' stored documents searched for duplicates) runs
// before the write lock, the transaction under it. The lock should be held for a fraction of
// the whole; "plan_ms" and "lock_ms" show the split.
//
// Run:   build/bench/transfer_delta_import_bench
// Each iteration imports into a fresh vault in a temporary folder.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/transfer/delta_import.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

constexpr int kPatients = 10;
constexpr int kDocumentsPerPatient = 100;
constexpr std::size_t kDocumentBytes = 64 * 1024;

std::string last_name(int n) { return "Bench" + std::to_string(n); }

struct DeltaFile {
  testing::TempDir dir{"transfer-delta-bench"};
  fs::path path = dir / "recent.kddx";

  DeltaFile() {
    records::DeltaManifest manifest;
    manifest.format_version = 2;
    manifest.created_at = "2025-03-07T14:05:09.120Z";
    manifest.source_contract_version = 24;
    manifest.window_from = "2025-03-01T00:00:00.000Z";
    manifest.window_to = "2025-03-07T00:00:00.000Z";
    std::vector<transfer::StagedBlob> staged;
    for (int p = 0; p < kPatients; ++p) {
      records::DeltaPatientEntry entry;
      entry.patient.last_name = last_name(p);
      entry.patient.first_name = "Ann";
      entry.patient.date_of_birth = "1990-04-01";
      for (int d = 0; d < kDocumentsPerPatient; ++d) {
        const fs::path block = dir / ("block-" + std::to_string(staged.size()));
        const std::vector<std::uint8_t> bytes = util::random_bytes(kDocumentBytes);
        std::ofstream(block, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        records::DocPayload doc;
        doc.source_id = util::new_uuid_v4();
        doc.original_filename = "scan-" + std::to_string(d) + ".pdf";
        doc.file_type = "pdf";
        doc.mime_type = "application/pdf";
        doc.document_date = "2025-03-02";
        doc.import_date = "2025-03-02T09:00:00.000Z";
        doc.original_ext = "pdf";
        doc.original_blob.index = static_cast<std::uint32_t>(staged.size());
        entry.documents.push_back(std::move(doc));
        staged.push_back({block, kDocumentBytes});
      }
      manifest.patients.push_back(std::move(entry));
    }
    transfer::write_export_bundle(transfer::kDeltaFileSignature, std::move(manifest),
                                  std::move(staged), nullptr, path, nullptr);
  }
};

void BM_DeltaImport1000(benchmark::State& state) {
  static const DeltaFile file;
  const storage::FileKeySet keys = bench::random_file_keys();
  double plan_ms = 0;
  double lock_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = std::make_unique<testing::TempVault>();
    {
      db::Connection c = vault->pool()->acquire();
      for (int p = 0; p < kPatients; ++p) {
        c.execute(
            "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, ?, "
            "'Ann', '1990-04-01')",
            util::new_uuid_v4(), last_name(p));
      }
    }
    state.ResumeTiming();
    transfer::OpenedDeltaFile opened = transfer::open_delta_file(file.path);
    const auto start = std::chrono::steady_clock::now();
    const transfer::DeltaImportPlan plan = transfer::plan_delta_import(
        opened, records::AmbiguousTarget::Oldest, *vault->pool(), vault->data_folder(), &keys);
    const auto planned = std::chrono::steady_clock::now();
    transfer::DeltaImportCleanup cleanup(vault->data_folder());
    benchmark::DoNotOptimize(
        transfer::apply_delta_import(opened, plan, records::AmbiguousTarget::Oldest, *vault->pool(),
                                     vault->data_folder(), &keys, cleanup));
    const auto done = std::chrono::steady_clock::now();
    plan_ms += std::chrono::duration<double, std::milli>(planned - start).count();
    lock_ms += std::chrono::duration<double, std::milli>(done - planned).count();
    state.PauseTiming();
    vault.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plan_ms"] = plan_ms / n;
  state.counters["lock_ms"] = lock_ms / n;
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_DeltaImport1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
