#pragma once
// Process-wide logging set-up. Logger names are module targets
// ("keldrin_core::storage::backup_schedule"); messages are lower-case with key=value
// fields and never carry a secret, path or patient name (use Redacted).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace keldrin::util {

enum class LogColor {
  Auto,    // colour when stderr is a terminal and NO_COLOR is unset or empty
  Always,  // still off when NO_COLOR is set and non-empty
  Never,
};

// Sends every logger's output to stderr at `level` (or above) and sets the level of all
// loggers, existing and future. May be called again to change either; safe from any thread.
// Before the first call, loggers write to stderr at info level.
void init_logging(spdlog::level::level_enum level, LogColor color = LogColor::Auto);

// A level filter with levels of their own for some targets: a logger whose name is a
// directive's target, or starts with it followed by "::", takes the level of the longest such
// target; every other logger takes `default_level`.
struct LogFilter {
  struct Directive {
    std::string target;
    spdlog::level::level_enum level = spdlog::level::info;
  };
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<Directive> directives;

  spdlog::level::level_enum level_for(std::string_view logger_name) const;
};

// As init_logging above, with per-target levels; loggers created later follow the filter too.
void init_logging(const LogFilter& filter, LogColor color = LogColor::Auto);

// Reads comma-separated directives: a level name alone sets the default level, "target=level"
// the level of one target (targets are logger names or their "::"-separated prefixes), a
// bare target enables it at trace. Without a bare level, loggers no directive names are
// off. Empty pieces are skipped. nullopt when the text holds no directive or any piece is
// not one of these forms.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// "error", "warn", "info", "debug", "trace" (also "off"), any letter case; nullopt else.
// For the log-level option and the LOG_LEVEL variable.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// True when the NO_COLOR variable is set to a non-empty value.
bool no_color_requested();

// The logger of that name, created on first use and registered with spdlog; every logger
// shares the sink chosen by init_logging.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

}  // namespace keldrin::util
