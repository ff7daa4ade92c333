// Latency of the local service's ranged reads of one large stored original in the chunked
// envelope (4 MiB chunks, as imports write them): a small range near the start, one in the
// middle, and the largest range one call answers (8 MiB), read through the service with its
// name guards, metadata check and range clamp.
//
// Run:   build/bench/service_ranged_read_bench [--file-mib=1024] [benchmark flags]
// The file is 64 MiB unless --file-mib says otherwise (1024 for the 1 GB figure); it is
// written once, streamed, before the first benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/util/random.hpp"
#include "pattern_source.hpp"
#include "service_vault.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

std::uint64_t g_file_mib = 64;

struct Fixture {
  testing::ServiceVault vault;
  std::string patient_id;
  std::uint64_t size = 0;

  Fixture() {
    patient_id = testing::make_patient(vault.service()).id;
    size = g_file_mib << 20;
    const fs::path path = vault.data_folder() / "patients" / patient_id / "originals" / "scan.mp4";
    fs::create_directories(path.parent_path());
    testing::PatternSource source(size);
    storage::encrypt_and_commit_file(path, source, size, vault.keys(), storage::kImportChunkSize);
    db::NewDocument document;
    document.patient_id = patient_id;
    document.original_filename = "scan.mp4";
    document.stored_filename = "scan.mp4";
    document.file_type = "mp4";
    document.mime_type = "video/mp4";
    document.document_date = "2026-01-01T00:00:00.000Z";
    document.import_date = document.document_date;
    document.file_size = static_cast<std::int64_t>(size);
    db::document_repository::create_with_new_id(vault.vault().pool(), document);
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Arguments: the range's start as a fraction of the file in per mille, and its length in KiB.
void BM_ServiceRangedRead(benchmark::State& state) {
  Fixture& f = fixture();
  const std::uint64_t length = static_cast<std::uint64_t>(state.range(1)) << 10;
  std::uint64_t start = f.size / 1000 * static_cast<std::uint64_t>(state.range(0));
  if (start + length > f.size) start = f.size - length;
  for (auto _ : state) {
    auto range =
        f.vault.service().read_document_range(f.patient_id, "scan.mp4", start, start + length - 1);
    benchmark::DoNotOptimize(range.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(length) * state.iterations());
  state.counters["file_mib"] = static_cast<double>(g_file_mib);
}
BENCHMARK(BM_ServiceRangedRead)
    ->Args({0, 64})
    ->Args({500, 64})
    ->Args({500, 1024})
    ->Args({999, 8192})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    constexpr const char* kFlag = "--file-mib=";
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
      g_file_mib =
          std::max<std::uint64_t>(16, std::strtoull(argv[i] + std::strlen(kFlag), nullptr, 10));
      continue;
    }
    rest.push_back(argv[i]);
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
