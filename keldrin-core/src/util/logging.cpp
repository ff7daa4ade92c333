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
  // Set by the filter form of init_logging; loggers made later take their level from it.
  std::optional<LogFilter> filter;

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

namespace {

bool colour_wanted(LogColor color) {
  if (no_color_requested()) return false;
  return color == LogColor::Always || (color == LogColor::Auto && ::isatty(STDERR_FILENO) == 1);
}

}  // namespace

void init_logging(spdlog::level::level_enum level, LogColor color) {
  const bool use_color = colour_wanted(color);
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.sink->set_sinks({make_stderr_sink(use_color)});
  s.filter.reset();
  spdlog::set_level(level);
}

spdlog::level::level_enum LogFilter::level_for(std::string_view logger_name) const {
  const Directive* best = nullptr;
  for (const Directive& directive : directives) {
    const std::string_view target = directive.target;
    const bool matches = logger_name == target || (logger_name.size() > target.size() + 1 &&
                                                   logger_name.substr(0, target.size()) == target &&
                                                   logger_name.substr(target.size(), 2) == "::");
    if (matches && (best == nullptr || target.size() >= best->target.size())) best = &directive;
  }
  return best != nullptr ? best->level : default_level;
}

void init_logging(const LogFilter& filter, LogColor color) {
  const bool use_color = colour_wanted(color);
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.sink->set_sinks({make_stderr_sink(use_color)});
  s.filter = filter;
  spdlog::set_level(filter.default_level);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    logger->set_level(filter.level_for(logger->name()));
  });
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool has_default = false;
  bool any = false;
  const auto valid_target = [](std::string_view target) {
    if (target.empty()) return false;
    for (char c : target) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
    return true;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_log_level(piece)) {
        filter.default_level = *level;
        has_default = true;
      } else if (valid_target(piece)) {
        filter.directives.push_back({std::string(piece), spdlog::level::trace});
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = piece.substr(0, equals);
      const std::optional<spdlog::level::level_enum> level =
          parse_log_level(piece.substr(equals + 1));
      if (!valid_target(target) || !level) return std::nullopt;
      filter.directives.push_back({std::string(target), *level});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  if (!has_default) filter.default_level = spdlog::level::off;
  return filter;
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
  logger->set_level(s.filter ? s.filter->level_for(key) : spdlog::get_level());
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace keldrin::util
