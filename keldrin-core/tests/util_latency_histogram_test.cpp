#include "keldrin/core/util/latency_histogram.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

namespace keldrin::util {
namespace {

using namespace std::chrono;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LatencyHistogram, RendersCumulativeBucketsSumAndCount) {
  LatencyHistogram h;
  h.observe(3ms);
  h.observe(7ms);
  h.observe(200ms);
  std::string out = "# TYPE kd_x histogram\n";
  h.render(out, "kd_x", "");
  EXPECT_EQ(out,
            "# TYPE kd_x histogram\n"
            "kd_x_bucket{le=\"5\"} 1\n"
            "kd_x_bucket{le=\"10\"} 2\n"
            "kd_x_bucket{le=\"25\"} 2\n"
            "kd_x_bucket{le=\"50\"} 2\n"
            "kd_x_bucket{le=\"100\"} 2\n"
            "kd_x_bucket{le=\"250\"} 3\n"
            "kd_x_bucket{le=\"500\"} 3\n"
            "kd_x_bucket{le=\"1000\"} 3\n"
            "kd_x_bucket{le=\"2500\"} 3\n"
            "kd_x_bucket{le=\"5000\"} 3\n"
            "kd_x_bucket{le=\"10000\"} 3\n"
            "kd_x_bucket{le=\"30000\"} 3\n"
            "kd_x_bucket{le=\"+Inf\"} 3\n"
            "kd_x_sum 210.000\n"
            "kd_x_count 3\n");
}

TEST(LatencyHistogram, BucketEdgesAndDurationsBeyondTheLast) {
  struct Case {
    nanoseconds duration;
    int first_bucket_line;  // index of the first bucket line that counts it; 12 for "+Inf" only
    const char* sum;
  };
  const Case cases[] = {
      {5ms, 0, "5.000"},
      {5001us, 1, "5.001"},
      {nanoseconds(5'000'999), 0, "5.000"},  // below a microsecond is dropped
      {30s, 11, "30000.000"},
      {31s, 12, "31000.000"},
      {nanoseconds(0), 0, "0.000"},
      {nanoseconds(-7), 0, "0.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    LatencyHistogram h;
    h.observe(c.duration);
    std::string out;
    h.render(out, "kd_t", "class=\"api\"");
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 15u);
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(lines[i].ends_with(i >= c.first_bucket_line ? "} 1" : "} 0")) << lines[i];
      EXPECT_TRUE(lines[i].starts_with("kd_t_bucket{class=\"api\",le=\"")) << lines[i];
    }
    EXPECT_EQ(lines[12], "kd_t_bucket{class=\"api\",le=\"+Inf\"} 1");
    EXPECT_EQ(lines[13], std::string("kd_t_sum{class=\"api\"} ") + c.sum);
    EXPECT_EQ(lines[14], "kd_t_count{class=\"api\"} 1");
  }
}

TEST(LatencyHistogram, ConcurrentObservationsAreAllCounted) {
  LatencyHistogram h;
  constexpr int kThreads = 8;
  constexpr int kEach = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) h.observe(milliseconds(t == 0 ? 1 : 40'000));
    });
  }
  for (auto& t : threads) t.join();
  std::string out;
  h.render(out, "kd_c", "");
  const std::vector<std::string> lines = lines_of(out);
  EXPECT_EQ(lines[0], "kd_c_bucket{le=\"5\"} 10000");
  EXPECT_EQ(lines[11], "kd_c_bucket{le=\"30000\"} 10000");
  EXPECT_EQ(lines[12], "kd_c_bucket{le=\"+Inf\"} 80000");
  EXPECT_EQ(lines[13], "kd_c_sum 2800010000.000");
  EXPECT_EQ(lines[14], "kd_c_count 80000");
}

}  // namespace
}  // namespace keldrin::util
