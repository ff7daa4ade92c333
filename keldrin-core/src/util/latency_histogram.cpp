#include "keldrin/core/util/latency_histogram.hpp"

#include <fmt/format.h>

namespace keldrin::util {

void LatencyHistogram::observe(std::chrono::nanoseconds duration) noexcept {
  // Nanoseconds held in 64 bits are at most ~9.2e15 microseconds: no saturation needed.
  const std::uint64_t micros =
      duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count()) / 1000;
  for (std::size_t i = 0; i < kBucketBoundsMs.size(); ++i) {
    if (micros <= kBucketBoundsMs[i] * 1000) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_micros_.fetch_add(micros, std::memory_order_relaxed);
}

void LatencyHistogram::render(std::string& out, std::string_view name,
                              std::string_view labels) const {
  const std::string_view separator = labels.empty() ? "" : ",";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBucketBoundsMs.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels,
                   separator, kBucketBoundsMs[i], cumulative);
  }
  const std::uint64_t count = count_.load(std::memory_order_relaxed);
  const std::uint64_t sum = sum_micros_.load(std::memory_order_relaxed);
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels,
                 separator, count);
  const std::string braced = labels.empty() ? std::string() : fmt::format("{{{}}}", labels);
  // Integer arithmetic keeps the three decimals exact at any size of the sum.
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}.{:03}\n", name, braced, sum / 1000,
                 sum % 1000);
  fmt::format_to(std::back_inserter(out), "{}_count{} {}\n", name, braced, count);
}

}  // namespace keldrin::util
