// Importing a patient file of 1,000 small documents into a fresh encrypted vault, against
// storing the same 1,000 files through the file store alone. The import holds the database's
// write lock while it stores the documents, so its hold time (bundle_tx_hold_ms, as the import
// logs it) is what other writers of the vault wait for; the baseline shows how much of that is
// the file store's own work. One iteration is one whole file of 1,000 documents.

#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/encrypted_write.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"
#include "keldrin/core/transfer/patient_import.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

constexpr int kDocuments = 1000;
// A scanned form or small photo; big enough that sealing and flushing dominate per file.
constexpr std::size_t kDocumentBytes = 16 * 1024;

storage::FileKeySet file_keys() {
  std::array<std::uint8_t, db::Key32::kSize> raw{};
  util::fill_random(raw);
  return storage::FileKeySet{db::Key32(raw), std::nullopt, false};
}

std::vector<std::vector<std::uint8_t>> documents() {
  std::vector<std::vector<std::uint8_t>> all(kDocuments, std::vector<std::uint8_t>(kDocumentBytes));
  for (auto& bytes : all) util::fill_random(bytes);
  return all;
}

// The patient file, written once through the export writer.
const std::filesystem::path& patient_file() {
  static testing::TempDir folder{"keldrin-bench-kdx"};
  static const std::filesystem::path path = [] {
    records::Manifest manifest;
    manifest.format_version = 2;
    manifest.created_at = "2025-03-07T14:05:09.120Z";
    manifest.source_contract_version = 24;
    manifest.patient.last_name = "Bench";
    manifest.patient.first_name = "Mark";
    manifest.patient.date_of_birth = "1980-01-01";
    std::vector<transfer::StagedBlob> staged;
    const auto blocks = documents();
    for (int i = 0; i < kDocuments; ++i) {
      const std::filesystem::path block = folder / ("block-" + std::to_string(i));
      std::ofstream(block, std::ios::binary)
          .write(reinterpret_cast<const char*>(blocks[i].data()),
                 static_cast<std::streamsize>(blocks[i].size()));
      staged.push_back({block, blocks[i].size()});
      records::DocPayload d;
      d.source_id = "doc-" + std::to_string(i);
      d.original_filename = d.source_id + ".bin";
      d.file_type = d.original_ext = "bin";
      d.mime_type = "application/octet-stream";
      d.document_date = "2024-01-01T00:00:00.000Z";
      d.import_date = "2024-01-01T00:00:00.000Z";
      d.original_blob.index = static_cast<std::uint32_t>(i);
      manifest.documents.push_back(std::move(d));
    }
    const std::filesystem::path out = folder / "bench.kdx";
    transfer::write_export_bundle(transfer::kPatientFileSignature, manifest, std::move(staged),
                                  nullptr, out, nullptr);
    return out;
  }();
  return path;
}

double hold_ms_of(const testing::LogCapture& log) {
  for (const auto& line : log.matching("bundle_tx_hold_ms=")) {
    const auto at = line.message.find("bundle_tx_hold_ms=") + 18;
    return std::stod(line.message.substr(at));
  }
  return 0;
}

void BM_ImportPatientFile(benchmark::State& state) {
  const storage::FileKeySet keys = file_keys();
  const std::filesystem::path& file = patient_file();
  double hold_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = std::make_unique<testing::TempVault>();
    testing::LogCapture log({"keldrin_core::transfer::import"});
    state.ResumeTiming();
    const auto report = transfer::import_patient_file(*vault->pool(), vault->data_folder(), file,
                                                      std::nullopt, &keys);
    benchmark::DoNotOptimize(report.documents_imported);
    state.PauseTiming();
    hold_ms += hold_ms_of(log);
    vault.reset();
    state.ResumeTiming();
  }
  state.counters["bundle_tx_hold_ms"] =
      benchmark::Counter(hold_ms, benchmark::Counter::kAvgIterations);
  state.counters["documents_per_s"] =
      benchmark::Counter(static_cast<double>(kDocuments) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportPatientFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_StoreThroughFileStoreAlone(benchmark::State& state) {
  const storage::FileKeySet keys = file_keys();
  const auto blocks = documents();
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir folder{"keldrin-bench-store"};
    const std::filesystem::path originals = folder / "patients" / "p" / "originals";
    std::filesystem::create_directories(originals);
    state.ResumeTiming();
    for (int i = 0; i < kDocuments; ++i) {
      storage::write_encrypted_file(originals / ("doc-" + std::to_string(i) + ".bin"), blocks[i],
                                    &keys)
          .get();
    }
  }
  state.counters["documents_per_s"] =
      benchmark::Counter(static_cast<double>(kDocuments) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreThroughFileStoreAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
