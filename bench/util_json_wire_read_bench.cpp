// Reading wire JSON into records: a 1 MiB request body in the host's mode and a 10 MB answer in
// the client's mode, each against nlohmann::json::parse of the same bytes (a generic document
// tree, the usual way to take JSON apart). Both sides end with the whole content in memory:
// ours as the records, the baseline as its tree.
//
// Counters: bytes_per_second, and peak_growth_mib, how far the process's peak resident size
// rose above what it held before the timed loop (the input is already there). The
// high-water mark is reset before each benchmark, so one does not inherit another's peak.
// Sizes: the request is 1 MiB, the answer --mib=N MiB (default 10, about 10.5 MB).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "keldrin/core/api/answer_decoding.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::wirebench {

// The shape of a typical list answer or bulk request: texts, numbers, flags, small lists and
// a nullable text per element, plus keys the reader does not know.
struct Entry {
  std::string id;
  std::string name;
  std::int64_t size = 0;
  double weight = 0;
  bool visible = false;
  std::vector<std::string> tags;
  std::optional<std::string> note;
};
KELDRIN_JSON_RECORD(Entry, "Entry", req("id", &Entry::id), req("name", &Entry::name),
                    req("size", &Entry::size), req("weight", &Entry::weight),
                    req("visible", &Entry::visible), def("tags", &Entry::tags),
                    opt("note", &Entry::note))

struct Batch {
  std::string token;
  std::vector<Entry> entries;
};
KELDRIN_JSON_RECORD(Batch, "Batch", req("token", &Batch::token), req("entries", &Batch::entries))

constexpr std::uint64_t kRequestBytes = std::uint64_t{1} << 20;
std::uint64_t answer_mib = 10;

// A batch written by the record writer, with one unknown key per element, grown until it
// passes `bytes`.
std::string make_body(std::uint64_t bytes) {
  std::string out = R"({"token":"b6f1c2d0-1f3e-4d52-9a57-0c1e2f3a4b5c","entries":[)";
  for (std::uint64_t i = 0; out.size() < bytes; ++i) {
    Entry e;
    e.id = "doc-" + std::to_string(i);
    e.name = "Röntgen \"panorama\" " + std::to_string(i * 7919 % 100000) + ".jpg";
    e.size = static_cast<std::int64_t>(i * 104729);
    e.weight = static_cast<double>(i) / 7.0;
    e.visible = i % 3 != 0;
    e.tags = {"ceph", "tag-" + std::to_string(i % 50)};
    if (i % 2 == 0) e.note = "checked\tby the clinic";
    std::string element = json::to_json_text(e);
    element.insert(element.size() - 1, R"(,"extra":{"seen":[1,2,3],"by":"someone"})");
    if (i > 0) out += ',';
    out += element;
  }
  out += "]}";
  return out;
}

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

template <class Read>
void run(benchmark::State& state, const std::string& body, Read read) {
  bench::reset_peak();
  const double before = rss_mib();
  for (auto _ : state) read(body);
  state.counters["peak_growth_mib"] = bench::peak_rss_mib() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

const std::string& request_body() {
  static const std::string body = make_body(kRequestBytes);
  return body;
}
const std::string& answer_body() {
  static const std::string body = make_body(answer_mib << 20);
  return body;
}

void BM_HostRequestRecords(benchmark::State& state) {
  run(state, request_body(), [](const std::string& body) {
    auto batch = json::read_record_from_bytes<Batch>(body, json::ReadMode::Host);
    benchmark::DoNotOptimize(batch.entries.data());
  });
}

void BM_HostRequestNlohmannTree(benchmark::State& state) {
  run(state, request_body(), [](const std::string& body) {
    auto tree = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(tree);
  });
}

void BM_ClientAnswerRecords(benchmark::State& state) {
  run(state, answer_body(), [](const std::string& body) {
    auto batch = api::decode_answer<Batch>(body);
    benchmark::DoNotOptimize(batch.entries.data());
  });
}

void BM_ClientAnswerNlohmannTree(benchmark::State& state) {
  run(state, answer_body(), [](const std::string& body) {
    auto tree = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(tree);
  });
}

BENCHMARK(BM_HostRequestRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostRequestNlohmannTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientAnswerRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientAnswerNlohmannTree)->Unit(benchmark::kMillisecond);

}  // namespace keldrin::wirebench

int main(int argc, char** argv) {
  return keldrin::bench::run_benchmarks_with_mib(argc, argv, keldrin::wirebench::answer_mib);
}
