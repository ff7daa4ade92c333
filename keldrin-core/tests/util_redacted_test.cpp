#include "keldrin/core/util/redacted.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>

#include "keldrin/core/app_error.hpp"

namespace keldrin::util {
namespace {

TEST(Redacted, EveryTextFormHidesTheValue) {
  const std::filesystem::path path = "/home/dr/Patients/Müller Anna/scan.jpg";
  const Redacted value{path};
  EXPECT_EQ(fmt::format("{}", value), "<redacted>");
  EXPECT_EQ(fmt::format("cause={}", Redacted{AppError::io("disk full at /mnt/x")}),
            "cause=<redacted>");
  EXPECT_EQ(fmt::format("[{:>12}]", value), "[  <redacted>]");
  EXPECT_EQ(value.to_string(), "<redacted>");
  std::ostringstream stream;
  stream << value;
  EXPECT_EQ(stream.str(), "<redacted>");
}

TEST(Redacted, LogFieldsShowOnlyThePlaceholder) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_pattern("%v");
  spdlog::logger logger("keldrin_core::util::redacted_test", sink);
  logger.warn("copy failed path={} cause={}", Redacted{std::filesystem::path("/secret/Müller")},
              Redacted{std::string("Permission denied")});
  EXPECT_EQ(out.str(), "copy failed path=<redacted> cause=<redacted>\n");
}

}  // namespace
}  // namespace keldrin::util
