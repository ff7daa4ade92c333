#pragma once
// Process-wide logging set-up. Logger names are module targets
// ("keldrin_core::storage::backup_schedule"); messages are lower-case with key=value
// fields and never carry a secret, path or patient name (use Redacted).

#include <memory>
#include <optional>
#include <string_view>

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

// "error", "warn", "info", "debug", "trace" (also "off"), any letter case; nullopt else.
// For the log-level option and the LOG_LEVEL variable.
std::optional<spdlog::level::level_enum> parse_log_level(std::string_view text);

// True when the NO_COLOR variable is set to a non-empty value.
bool no_color_requested();

// The logger of that name, created on first use and registered with spdlog; every logger
// shares the sink chosen by init_logging.
std::shared_ptr<spdlog::logger> get_logger(std::string_view name);

}  // namespace keldrin::util
