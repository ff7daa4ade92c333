// The assistant's bulk export: MB/s of export_documents over 50 stored documents against the
// file store's own decrypt-to-file of the same documents, and the peak memory of each (it
// must stay near one decrypted file, never the whole batch).
//
// Run:   build/bench/mcp_export_bench [--mib=N]     (N MiB per document, default 50)
// Compare "bytes_per_second" of the two benchmarks, and "peak_rss_mib" with N.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "document_tools.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/direct_import.hpp"
#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;
namespace fs = std::filesystem;

constexpr std::size_t kDocuments = 50;
std::uint64_t g_mib = 50;

struct Library {
  testing::TempVault vault;
  mcp_server::McpServerHandler handler;
  std::vector<std::string> ids;
  fs::path out_root;

  Library() {
    handler.pool = vault.pool();
    handler.storage_path = vault.data_folder() / "patients";
    handler.file_keys = bench::random_file_keys();
    records::CreatePatientRequest patient;
    patient.first_name = "Bench";
    patient.last_name = "Export";
    patient.date_of_birth = "1980-01-01";
    const std::string patient_id = db::patient_repository::create(handler.pool, patient).id;
    const fs::path sources = vault.data_folder().parent_path() / "sources";
    out_root = vault.data_folder().parent_path() / "out";
    fs::create_directories(sources);
    fs::create_directories(out_root);
    import::ImportFilesRequest request;
    request.patient_id = patient_id;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(g_mib) << 20);
    for (std::size_t i = 0; i < kDocuments; ++i) {
      for (std::size_t at = 0; at < bytes.size(); at += 4096)
        bytes[at] = static_cast<std::uint8_t>(i + at);
      const fs::path source = sources / ("doc-" + std::to_string(i) + ".pdf");
      platform::write_file_atomic(source, bytes);
      request.file_paths.push_back(source.string());
    }
    import::DirectImportContext context;
    context.storage_root = vault.data_folder();
    context.keys = &handler.file_keys;
    context.pool = handler.pool;
    ids = import::import_files_from_disk(context, request).document_ids;
    fs::remove_all(sources);
  }

  fs::path fresh_folder(std::size_t run) {
    const fs::path folder = out_root / std::to_string(run);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  }
};

Library& library() {
  static Library shared;
  return shared;
}

void BM_ExportDocumentsTool(benchmark::State& state) {
  Library& lib = library();
  const mcp::McpPermissionConfig permissions = mcp::default_mcp_permissions();
  bench::reset_peak();
  std::size_t run = 0;
  for (auto _ : state) {
    const nlohmann::json arguments{{"ids", lib.ids},
                                   {"destinationDir", lib.fresh_folder(run++).string()}};
    const mcp_server::ToolResult result = mcp_server::export_documents_tool(
        mcp_server::ToolCall{lib.handler, permissions, "export_documents", &arguments});
    if (result.is_error) state.SkipWithError(result.text.c_str());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kDocuments * (g_mib << 20)));
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_ExportDocumentsTool)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreDecryptToFile(benchmark::State& state) {
  Library& lib = library();
  bench::reset_peak();
  std::size_t run = 0;
  for (auto _ : state) {
    const fs::path folder = lib.fresh_folder(run++);
    for (const std::string& id : lib.ids) {
      const records::Document document = db::document_repository::get(lib.handler.pool, id);
      const fs::path stored = lib.vault.data_folder() / "patients" / document.patient_id /
                              "originals" / document.stored_filename;
      platform::write_file_atomic(folder / document.original_filename,
                                  storage::read_stored_file(stored, &lib.handler.file_keys));
    }
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kDocuments * (g_mib << 20)));
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_StoreDecryptToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return keldrin::bench::run_benchmarks_with_mib(argc, argv, g_mib);
}
