#include "log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/util/logging.hpp"

namespace keldrin::testing {

struct LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;
  std::mutex lines_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mutex);
    lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()),
                     std::string(spdlog::level::to_string_view(msg.level).begin(),
                                 spdlog::level::to_string_view(msg.level).end()),
                     std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}
};

struct LogCapture::Attached {
  std::shared_ptr<spdlog::logger> logger;
  spdlog::level::level_enum old_level;
  std::vector<spdlog::sink_ptr> old_sinks;
};

LogCapture::LogCapture(std::vector<std::string> logger_names) : sink_(std::make_shared<Sink>()) {
  for (const auto& name : logger_names) {
    auto logger = util::get_logger(name);
    attached_.push_back(
        std::make_unique<Attached>(Attached{logger, logger->level(), logger->sinks()}));
    // Only the capture sees these loggers meanwhile: trace-level output stays off stderr.
    logger->sinks() = {sink_};
    logger->set_level(spdlog::level::trace);
  }
}

LogCapture::~LogCapture() {
  for (auto& attached : attached_) {
    attached->logger->sinks() = attached->old_sinks;
    attached->logger->set_level(attached->old_level);
  }
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

std::vector<LogCapture::Line> LogCapture::matching(std::string_view text) const {
  std::vector<Line> result;
  for (const auto& line : lines()) {
    if (line.message.find(text) != std::string::npos) result.push_back(line);
  }
  return result;
}

std::string LogCapture::all_text() const {
  std::string text;
  for (const auto& line : lines())
    text += line.logger + " " + line.level + " " + line.message + "\n";
  return text;
}

}  // namespace keldrin::testing
