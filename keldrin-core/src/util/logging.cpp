#include "keldrin/core/util/logging.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace keldrin::util {
namespace {

// Time in UTC with milliseconds, like the stored stamps, then level and logger name.
constexpr char kPattern[] = "%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v";

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink(bool color) {
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (color) {
    sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::always);
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  sink->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
  return sink;
}

// The one sink every logger writes to; init_logging swaps what it forwards to. dist_sink
// guards its list with its own mutex, so loggers may log while it is swapped.
struct Shared {
  std::mutex mutex;  // serialises logger creation and registration
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink;

  Shared() : sink(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    sink->set_sinks({make_stderr_sink(false)});
  }
};

Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

void init_logging(spdlog::level::level_enum level, LogColor color) {
  bool use_color = false;
  if (!no_color_requested()) {
    use_color =
        color == LogColor::Always || (color == LogColor::Auto && ::isatty(STDERR_FILENO) == 1);
  }
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.sink->set_sinks({make_stderr_sink(use_color)});
  spdlog::set_level(level);
}

std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::shared_ptr<spdlog::logger> get_logger(std::string_view name) {
  const std::string key(name);
  if (auto existing = spdlog::get(key)) return existing;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(key)) return existing;
  auto logger = std::make_shared<spdlog::logger>(key, s.sink);
  logger->set_level(spdlog::get_level());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace keldrin::util
