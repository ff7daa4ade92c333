// Learning what a template exchange file is: the header reader looks at `kind` and
// `schemaVersion` and steps over the entries by their syntax, where the document tree builds
// every entry. Both run over the same 64 MiB file (entries with large base64 texts, nested
// layout objects, `kind` and `schemaVersion` at the end, as a hand-edited file may put them).
// Reports time per read and the growth of the peak resident set during the reads
// (peak_rss_MiB; the file itself is resident before either starts).

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "keldrin/core/templates/template_exchange_file.hpp"
#include "keldrin/core/util/json_value.hpp"

namespace {

constexpr std::size_t kFileBytes = std::size_t{64} << 20;

std::string entry(std::size_t index) {
  std::string e = R"({"kind":"document","name":"Template )" + std::to_string(index) +
                  R"(","outputFormat":"docx","config":{"imageSlots":[)";
  for (int slot = 0; slot < 8; ++slot) {
    if (slot) e += ',';
    e += R"({"id":"slot)" + std::to_string(slot) +
         R"(","x":12.5,"y":-3,"w":100,"h":200,"tags":["a","b\u00e9"],"fit":null})";
  }
  e += R"(]},"fileBase64":")";
  e += std::string(48 * 1024, 'Q');
  e += "\"}";
  return e;
}

const std::string& exchange_file() {
  static const std::string file = [] {
    std::string out = R"({"exportedAt":"2026-01-01T00:00:00.000Z","templates":[)";
    for (std::size_t i = 0; out.size() + 64 * 1024 < kFileBytes; ++i) {
      if (i) out += ',';
      out += entry(i);
    }
    out += R"(],"kind":"keldrin-templates","schemaVersion":2})";
    return out;
  }();
  return file;
}

// Peak resident set of the process in KiB, and a reset of it to the current set.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class Read>
void run(benchmark::State& state, Read read) {
  const std::string& file = exchange_file();
  reset_peak();
  const long before = status_kib("VmRSS");
  for (auto _ : state) {
    auto result = read(file);
    benchmark::DoNotOptimize(result);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(file.size()));
}

void BM_EnvelopeHeader(benchmark::State& state) {
  run(state, [](const std::string& file) {
    return keldrin::templates::read_exchange_file_header(file).schema_version;
  });
}
BENCHMARK(BM_EnvelopeHeader)->Unit(benchmark::kMillisecond);

void BM_DocumentTree(benchmark::State& state) {
  run(state,
      [](const std::string& file) { return keldrin::json::parse_document(file).members().size(); });
}
BENCHMARK(BM_DocumentTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
