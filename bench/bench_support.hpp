#pragma once
// Pieces several benchmark programs share: peak resident memory per benchmark, a fresh file
// key set, and a main that takes the size of the generated data from "--mib=N".

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::bench {

inline storage::FileKeySet random_file_keys() {
  std::array<std::uint8_t, db::Key32::kSize> bytes{};
  util::fill_random(bytes);
  storage::FileKeySet keys;
  keys.current = db::Key32(bytes);
  return keys;
}

// Writing "5" to clear_refs resets VmHWM; without it the figure is the process-wide peak.
// Memory the allocator kept from an earlier benchmark is handed back first so that it does
// not count against the next one.
inline void reset_peak() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs the registered benchmarks; "--mib=N" (N at least 1) is taken into `mib`, every other
// argument belongs to Google Benchmark.
inline int run_benchmarks_with_mib(int argc, char** argv, std::uint64_t& mib) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], "--mib=", 6) == 0) {
      mib = std::max<std::uint64_t>(1, std::strtoull(argv[i] + 6, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace keldrin::bench
