// Placeholder scanning of alternative texts: the scanner must stay linear in the text
// length whatever the text, the worst case being a long run of "{" that never closes (each
// opener could otherwise look ahead to the end). Reports the complexity fit over sizes
// up to the 1,048,576-character cap.

#include <benchmark/benchmark.h>

#include <string>

#include "keldrin/core/templates/placeholder_tags.hpp"

namespace {

void BM_ScanOpenBraces(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), '{');
  for (auto _ : state) {
    auto tokens = keldrin::templates::scan_placeholder_tokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ScanOpenBraces)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);

// Openers that all wait for one bracket part closed only at the very end.
void BM_ScanOpenBracketParts(benchmark::State& state) {
  // Kept within the cap: a longer text is not scanned at all and would time nothing.
  std::string text;
  while (text.size() + 3 + 2 <= static_cast<std::size_t>(state.range(0))) text += "{a[";
  text += "]}";
  for (auto _ : state) {
    auto tokens = keldrin::templates::scan_placeholder_tokens(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScanOpenBracketParts)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 20)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
