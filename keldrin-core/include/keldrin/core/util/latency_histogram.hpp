#pragma once
// A latency distribution for the host's metrics page, rendered in the Prometheus text
// exposition format (sample lines only; the page writes "# HELP" and "# TYPE").
//
// Thread safety: observe and render may run on any number of threads at once without a
// lock. Each counter moves by one atomic addition, so a rendering that races with an
// observation may count it in some lines and not yet in others.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace keldrin::util {

class LatencyHistogram {
 public:
  // Upper bounds in milliseconds. Dashboards and alerts are built on these `le` labels;
  // changing them breaks every stored series.
  static constexpr std::array<std::uint64_t, 12> kBucketBoundsMs = {
      5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000};

  // Records one duration. A negative duration counts as zero; one above 30 s counts in no
  // bucket but in the count and the sum.
  void observe(std::chrono::nanoseconds duration) noexcept;

  // Appends the bucket lines (cumulative, then "+Inf"), the sum in milliseconds with three
  // decimals and the count. `labels` is the text inside the braces ("class=\"api\""), or
  // empty.
  void render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::array<std::atomic<std::uint64_t>, kBucketBoundsMs.size()> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_micros_{0};
};

}  // namespace keldrin::util
