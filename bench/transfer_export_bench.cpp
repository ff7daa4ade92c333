// Exporting one patient whose stored originals hold N MiB, against decrypting the same stored
// files alone and writing their plaintext twice (the export stages its payload once and then
// copies it behind the manifest, so that is the floor it cannot beat). Aim: the export within
// 2.5 times the floor, with a peak resident memory that does not grow with N.
//
// Run:   build/bench/transfer_export_bench             (64 MiB)
//        build/bench/transfer_export_bench --mib=2048  (2 GiB)
// Compare "bytes_per_second" and "peak_rss_mib". The vault and every output live in temporary
// folders that are removed afterwards.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/verified_blob.hpp"
#include "keldrin/core/transfer/patient_export.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

std::uint64_t g_mib = 64;
// Originals of at most this size, as a large study set arrives: several big files.
constexpr std::uint64_t kFileBytes = 256ull << 20;

// A vault with one patient whose originals hold g_mib MiB of random bytes, stored encrypted
// the way the import stores them (streamed envelope).
struct BenchVault {
  testing::TempVault vault;
  storage::FileKeySet keys = bench::random_file_keys();
  std::string patient = util::new_uuid_v4();
  std::vector<fs::path> originals;
  std::uint64_t bytes = 0;

  BenchVault() {
    db::Connection c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Bench', "
        "'Ann', '1990-04-01')",
        patient);
    const fs::path folder = vault.data_folder() / "patients" / patient / "originals";
    fs::create_directories(folder);
    testing::TempDir scratch{"transfer-export-bench-src"};
    const std::vector<std::uint8_t> piece = util::random_bytes(4 << 20);
    const std::uint64_t total = g_mib << 20;
    for (std::uint64_t left = total, n = 0; left > 0; ++n) {
      const std::uint64_t size = std::min(left, kFileBytes);
      const fs::path plain = scratch / "plain";
      {
        std::ofstream out(plain, std::ios::binary | std::ios::trunc);
        for (std::uint64_t written = 0; written < size;) {
          const std::uint64_t k = std::min<std::uint64_t>(size - written, piece.size());
          out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(k));
          written += k;
        }
      }
      storage::Sha256Sink digest;
      {
        storage::FileSource source(plain);
        storage::hash_exact_payload(source, digest, size);
      }
      const std::string id = util::new_uuid_v4();
      const fs::path stored = folder / (id + ".bin");
      storage::FileSource source(plain);
      storage::store_verified_blob(stored, source, size, digest.finish_hex(), &keys);
      c.execute(
          "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
          "mime_type, file_size, document_date, import_date, created_at, updated_at) VALUES (?, "
          "?, ?, ?, 'bin', 'application/octet-stream', ?, '2025-01-01', '2025-01-01', 'x', 'x')",
          id, patient, "scan-" + std::to_string(n) + ".bin", id + ".bin",
          static_cast<std::int64_t>(size));
      originals.push_back(stored);
      bytes += size;
      left -= size;
    }
  }
};

BenchVault& bench_vault() {
  static BenchVault vault;
  return vault;
}

void BM_ExportPatient(benchmark::State& state) {
  BenchVault& v = bench_vault();
  testing::TempDir out{"transfer-export-bench-out"};
  const fs::path destination = out / "patient.kdx";
  bench::reset_peak();
  for (auto _ : state) {
    benchmark::DoNotOptimize(transfer::export_patient_package_to(
        *v.vault.pool(), v.vault.data_folder(), v.patient, destination, &v.keys));
    state.PauseTiming();
    fs::remove(destination);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(v.bytes) * state.iterations());
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_ExportPatient)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streamed decryption of the same files into one staging file, then one copy of it.
void BM_DecryptAndWriteTwice(benchmark::State& state) {
  BenchVault& v = bench_vault();
  testing::TempDir out{"transfer-export-bench-out"};
  const fs::path first = out / "staged";
  const fs::path second = out / "copy";
  bench::reset_peak();
  for (auto _ : state) {
    std::uint64_t total = 0;
    {
      storage::FileSink file(first, storage::FileSink::Mode::CreateOrTruncate);
      storage::BufferedSink sink(file, storage::kBulkPiece);
      for (const fs::path& path : v.originals) {
        total += storage::copy_stored_plaintext(path, &v.keys, sink);
      }
      sink.flush();
    }
    {
      storage::FileSource source(first);
      storage::FileSink sink(second, storage::FileSink::Mode::CreateOrTruncate);
      storage::copy_exact_payload(source, sink, total);
      sink.flush_and_close();  // the export syncs its published file too
    }
    state.PauseTiming();
    fs::remove(first);
    fs::remove(second);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(v.bytes) * state.iterations());
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_DecryptAndWriteTwice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return keldrin::bench::run_benchmarks_with_mib(argc, argv, g_mib);
}
