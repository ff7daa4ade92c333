// Importing patient files into a real encrypted vault, beside storing the same bytes through
// the file store alone (the import's floor: it must verify, seal and write every byte too).
//
//   BM_ImportLargeOriginal / BM_StoreLargeOriginal: one original of --mib MiB (default 64;
//     --mib=1024 for the 1 GiB case). Compare "peak_rss_mib": the import streams the block
//     into the store, so its peak must stay flat in the file's size like the store's.
//   BM_Import1000Documents / BM_Store1000Documents: 1,000 small documents (4 KiB each).
//     "bundle_tx_hold_ms" is how long the import held the database's write lock, read from
//     its own log line; the stored files are written inside that window.
//
// Run:   build/bench/transfer_import_bench [--mib=1024]
// Every file lives in temporary folders removed afterwards; the patient files are generated
// once per run by the export writer.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/verified_blob.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"
#include "keldrin/core/transfer/patient_import.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

std::uint64_t g_mib = 64;
constexpr int kSmallDocuments = 1'000;
constexpr std::size_t kSmallSize = 4096;

// Writes `size` random bytes to `path` in 4 MiB pieces; answers their SHA-256.
std::string write_random_file(const fs::path& path, std::uint64_t size) {
  const std::vector<std::uint8_t> piece = util::random_bytes(4 << 20);
  storage::Sha256Sink digest;
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    digest.write(std::span(piece.data(), n));
    left -= n;
  }
  return digest.finish_hex();
}

records::DocPayload document(int i) {
  records::DocPayload d;
  d.source_id = "doc-" + std::to_string(i);
  d.original_filename = "scan-" + std::to_string(i) + ".bin";
  d.file_type = "bin";
  d.mime_type = "application/octet-stream";
  d.document_date = "2024-01-02";
  d.import_date = "2024-01-02T03:04:05.006Z";
  d.original_ext = "bin";
  d.original_blob.index = static_cast<std::uint32_t>(i);
  return d;
}

// A patient file of the given plain block files, one document per block.
struct PatientFile {
  testing::TempDir dir{"transfer-import-bench"};
  fs::path path = dir / "patient.kdx";
  std::vector<fs::path> blocks;
  std::vector<std::string> digests;
  std::vector<std::uint64_t> sizes;

  PatientFile(int count, std::uint64_t size) {
    records::Manifest manifest;
    manifest.format_version = 2;
    manifest.created_at = "2025-03-07T14:05:09.120Z";
    manifest.source_contract_version = 24;
    manifest.patient.last_name = "Bench";
    manifest.patient.first_name = "Mark";
    manifest.patient.date_of_birth = "1980-01-01";
    std::vector<transfer::StagedBlob> staged;
    for (int i = 0; i < count; ++i) {
      blocks.push_back(dir / ("block-" + std::to_string(i)));
      digests.push_back(write_random_file(blocks.back(), size));
      sizes.push_back(size);
      staged.push_back({blocks.back(), size});
      manifest.documents.push_back(document(i));
    }
    transfer::write_export_bundle(transfer::kPatientFileSignature, std::move(manifest),
                                  std::move(staged), nullptr, path, nullptr);
  }
};

double last_hold_ms(const testing::LogCapture& capture) {
  const auto lines = capture.matching("bundle_tx_hold_ms=");
  if (lines.empty()) return -1;
  const std::string& message = lines.back().message;
  return std::strtod(message.c_str() + message.find("bundle_tx_hold_ms=") + 18, nullptr);
}

void run_import(benchmark::State& state, const PatientFile& file) {
  const storage::FileKeySet keys = bench::random_file_keys();
  double hold_ms = 0;
  bench::reset_peak();
  for (auto _ : state) {
    state.PauseTiming();
    auto vault = std::make_unique<testing::TempVault>();
    testing::LogCapture capture({"keldrin_core::transfer::import"});
    state.ResumeTiming();
    benchmark::DoNotOptimize(transfer::import_patient_file(*vault->pool(), vault->data_folder(),
                                                           file.path, std::nullopt, &keys));
    state.PauseTiming();
    hold_ms = std::max(hold_ms, last_hold_ms(capture));
    vault.reset();
    state.ResumeTiming();
  }
  std::uint64_t bytes = 0;
  for (std::uint64_t size : file.sizes) bytes += size;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
  state.counters["bundle_tx_hold_ms"] = hold_ms;
}

void run_store(benchmark::State& state, const PatientFile& file) {
  const storage::FileKeySet keys = bench::random_file_keys();
  bench::reset_peak();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<testing::TempDir>("transfer-store-bench");
    const fs::path originals = *store / "patients";
    fs::create_directories(originals / "p" / "originals");
    state.ResumeTiming();
    for (std::size_t i = 0; i < file.blocks.size(); ++i) {
      storage::FileSource source(file.blocks[i]);
      storage::store_verified_blob(
          originals / "p" / "originals" / ("doc-" + std::to_string(i) + ".bin"), source,
          file.sizes[i], file.digests[i], &keys);
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  std::uint64_t bytes = 0;
  for (std::uint64_t size : file.sizes) bytes += size;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}

const PatientFile& large_file() {
  static const PatientFile file(1, g_mib << 20);
  return file;
}

const PatientFile& small_files() {
  static const PatientFile file(kSmallDocuments, kSmallSize);
  return file;
}

void BM_ImportLargeOriginal(benchmark::State& state) { run_import(state, large_file()); }
BENCHMARK(BM_ImportLargeOriginal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_StoreLargeOriginal(benchmark::State& state) { run_store(state, large_file()); }
BENCHMARK(BM_StoreLargeOriginal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Import1000Documents(benchmark::State& state) { run_import(state, small_files()); }
BENCHMARK(BM_Import1000Documents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Store1000Documents(benchmark::State& state) { run_store(state, small_files()); }
BENCHMARK(BM_Store1000Documents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return keldrin::bench::run_benchmarks_with_mib(argc, argv, g_mib);
}
