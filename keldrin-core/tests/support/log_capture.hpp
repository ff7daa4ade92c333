#pragma once
// Collects what named loggers write while the object lives, at every level, so tests can
// assert a logged event (or that something was never logged). Meanwhile those loggers write
// only to the capture. Attach before the code under
// test logs from other threads and let it go after they have stopped.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace keldrin::testing {

class LogCapture {
 public:
  struct Line {
    std::string logger;
    std::string level;  // "trace" … "critical"
    std::string message;
  };

  explicit LogCapture(std::vector<std::string> logger_names);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Lines whose message contains the text.
  std::vector<Line> matching(std::string_view text) const;
  // Everything captured, one line per event, for "never contains" checks.
  std::string all_text() const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
  struct Attached;
  std::vector<std::unique_ptr<Attached>> attached_;
};

}  // namespace keldrin::testing
