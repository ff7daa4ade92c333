#include "protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "catalogue.hpp"
#include "dispatcher.hpp"
#include "identity.hpp"
#include "keldrin/core/util/logging.hpp"

#include <spdlog/spdlog.h>
#include "request_permissions.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> logger() { return util::get_logger(kLogTarget); }

// The deepest nesting of arrays and objects, strings skipped; stops counting past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer(); }

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// ---- Output: one writer thread owns the descriptor and writes whole lines. ----
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~LineWriter() { close(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void send(std::string line) {
    line.push_back('\n');
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      queue_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

  // Writes what is queued, then stops.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        line = std::move(queue_.front());
        queue_.pop_front();
      }
      if (!broken_) write_all(line);
    }
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        // The peer stopped reading (a closed pipe with SIGPIPE ignored gives EPIPE): this and
        // every later answer is lost; serving ends when the input ends.
        broken_ = true;
        logger()->warn("standard output closed; answers are dropped error={}",
                       errno == EPIPE ? "EPIPE" : std::to_string(errno));
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  bool broken_ = false;  // only the writer thread touches it
  std::thread thread_;
};

// ---- Bounded pool of workers for tools/list and tools/call. ----
class WorkerPool {
 public:
  WorkerPool(unsigned workers, std::size_t capacity) : capacity_(capacity) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { finish(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits while the queue is full.
  void submit(std::function<void()> job) {
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return jobs_.size() < capacity_; });
      jobs_.push_back(std::move(job));
    }
    work_.notify_one();
  }

  // Runs every queued job to its end, then stops the workers.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      job();
    }
  }

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// ---- Input: lines, with over-long ones skipped unread. ----
class LineReader {
 public:
  enum class Status { Line, Oversized, End, Failed };

  LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line), buffer_(64 * 1024) {}

  Status next(std::string& line) {
    line.clear();
    bool oversized = false;
    for (;;) {
      while (position_ < filled_) {
        const char* begin = buffer_.data() + position_;
        const char* end = buffer_.data() + filled_;
        const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
        const char* stop = newline != nullptr ? newline : end;
        const std::size_t size = static_cast<std::size_t>(stop - begin);
        if (!oversized && line.size() + size > max_line_) {
          oversized = true;
          line.clear();
          line.shrink_to_fit();
        }
        if (!oversized) line.append(begin, size);
        position_ += size;
        if (newline != nullptr) {
          ++position_;
          return oversized ? Status::Oversized : Status::Line;
        }
      }
      if (ended_) {
        if (oversized) return Status::Oversized;
        return line.empty() ? Status::End : Status::Line;
      }
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return Status::Failed;
      }
      position_ = 0;
      filled_ = static_cast<std::size_t>(got);
      if (got == 0) ended_ = true;
    }
  }

 private:
  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool ended_ = false;
};

std::string empty_list_result(const char* key) {
  json result = json::object();
  result[key] = json::array();
  return result.dump();
}

bool is_refused_method(std::string_view method) {
  return method == "prompts/get" || method == "resources/read" || method == "resources/subscribe" ||
         method == "resources/unsubscribe" || method == "completion/complete" ||
         method == "logging/setLevel";
}

std::string list_permitted_tools(const McpServerHandler& handler) {
  const mcp::McpPermissionConfig view = load_request_permissions(handler);
  std::string tools = "[";
  bool first = true;
  for (const McpToolEntry& entry : kMcpToolTable) {
    if (!allows(view, entry.permission_key)) continue;
    nlohmann::ordered_json listed;
    listed["name"] = entry.name;
    listed["description"] = entry.description;
    std::string text = listed.dump();
    // The schema keeps its own (byte) order of keys.
    text.pop_back();
    text += ",\"inputSchema\":" + tool_schemas(entry.name).dump() + "}";
    if (!first) tools += ",";
    tools += text;
    first = false;
  }
  tools += "]";
  return "{\"tools\":" + tools + "}";
}

std::string call_tool(const McpServerHandler& handler, const json& id, const json& params) {
  const std::string name = params["name"].get<std::string>();
  const auto arguments_field = params.find("arguments");
  const json* arguments = (arguments_field != params.end() && arguments_field->is_object())
                              ? &*arguments_field
                              : nullptr;
  const mcp::McpPermissionConfig view = load_request_permissions(handler);
  const ToolAnswer answer = handle_tools_call(handler, view, name, arguments);
  if (const auto* result = std::get_if<ToolResult>(&answer)) {
    return result_line(id, tool_result_json(*result).dump(
                               -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  const auto& error = std::get<ProtocolError>(answer);
  return error_line(id, error.code, error.message);
}

}  // namespace

std::variant<IncomingMessage, MessageError> read_message(std::string_view line) {
  if (nesting_depth(line, kMaxNestingDepth) > kMaxNestingDepth) {
    return MessageError{kParseError, "Parse error: nested too deeply", nullptr};
  }
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  json message;
  try {
    message = json::parse(
        line.begin(), line.end(), [&](int /*depth*/, json::parse_event_t event, json& parsed) {
          if (event == json::parse_event_t::object_start) {
            keys.emplace_back();
          } else if (event == json::parse_event_t::key) {
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
              duplicate = true;
            }
          } else if (event == json::parse_event_t::object_end && !keys.empty()) {
            keys.pop_back();
          }
          return true;
        });
  } catch (const json::exception&) {
    return MessageError{kParseError, "Parse error", nullptr};
  }
  if (duplicate)
    return MessageError{kInvalidRequestCode, "Invalid Request: duplicate key", nullptr};
  if (message.is_array()) {
    return MessageError{kInvalidRequestCode, "Invalid Request: batches are not accepted", nullptr};
  }
  if (!message.is_object()) return MessageError{kInvalidRequestCode, "Invalid Request", nullptr};

  const auto id_field = message.find("id");
  const bool has_id = id_field != message.end();
  const json id = (has_id && valid_id(*id_field)) ? *id_field : json(nullptr);
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return MessageError{kInvalidRequestCode, "Invalid Request", id};
  }
  if (has_id && !valid_id(*id_field)) {
    return MessageError{kInvalidRequestCode, "Invalid Request: id must be a string or an integer",
                        nullptr};
  }

  IncomingMessage incoming;
  const auto method = message.find("method");
  if (method == message.end()) {
    if (has_id && (message.contains("result") || message.contains("error"))) {
      incoming.kind = IncomingMessage::Kind::Response;
      incoming.id = id;
      return incoming;
    }
    return MessageError{kInvalidRequestCode, "Invalid Request", id};
  }
  if (!method->is_string()) return MessageError{kInvalidRequestCode, "Invalid Request", id};
  incoming.kind = has_id ? IncomingMessage::Kind::Request : IncomingMessage::Kind::Notification;
  incoming.id = id;
  incoming.method = method->get<std::string>();
  const auto params = message.find("params");
  if (params != message.end()) incoming.params = *params;
  return incoming;
}

std::string result_line(const json& id, const std::string& result_json) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() + ",\"result\":" + result_json + "}";
}

std::string error_line(const json& id, int code, std::string_view message) {
  json error = json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id.dump() +
         ",\"error\":" + error.dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

std::string server_info_json() {
  nlohmann::ordered_json info;
  info["protocolVersion"] = kProtocolVersion;
  info["capabilities"] = {{"tools", nlohmann::ordered_json::object()}};
  info["serverInfo"] = {{"name", kProgramName}, {"version", kProgramVersion}};
  info["instructions"] = kServerInstructions;
  return info.dump();
}

ServeOutcome serve(const McpServerHandler& handler, int in_fd, int out_fd,
                   const std::function<void()>& on_serving) {
  enum class Phase { AwaitInitialize, AwaitInitialized, Serving };
  Phase phase = Phase::AwaitInitialize;
  LineWriter writer(out_fd);
  WorkerPool workers(kWorkerCount, kPendingRequests);
  LineReader reader(in_fd, kMaxLineBytes);
  std::string line;

  const auto handshake_failed = [&](std::string detail) {
    workers.finish();
    writer.close();
    return ServeOutcome{ServeEnd::HandshakeFailed, std::move(detail)};
  };

  for (;;) {
    const LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::End) break;
    if (status == LineReader::Status::Failed) {
      workers.finish();
      writer.close();
      return ServeOutcome{ServeEnd::ReadFailed, "standard input could not be read"};
    }
    if (status == LineReader::Status::Oversized) {
      if (phase != Phase::Serving) return handshake_failed("the first message was not readable");
      logger()->warn("skipped a line over the size limit limit_bytes={}", kMaxLineBytes);
      writer.send(error_line(nullptr, kParseError, "Parse error: line too long"));
      continue;
    }
    if (is_blank(line)) continue;

    std::variant<IncomingMessage, MessageError> read = read_message(line);
    if (auto* error = std::get_if<MessageError>(&read)) {
      if (phase != Phase::Serving) return handshake_failed("the first message was not readable");
      logger()->debug("answered an unreadable line code={}", error->code);
      writer.send(error_line(error->id, error->code, error->message));
      continue;
    }
    IncomingMessage& message = std::get<IncomingMessage>(read);

    if (phase == Phase::AwaitInitialize) {
      if (message.kind != IncomingMessage::Kind::Request || message.method != "initialize") {
        return handshake_failed("expected the initialize request, got method " +
                                (message.method.empty() ? std::string("none") : message.method));
      }
      writer.send(result_line(message.id, server_info_json()));
      phase = Phase::AwaitInitialized;
      continue;
    }
    if (phase == Phase::AwaitInitialized) {
      if (message.kind != IncomingMessage::Kind::Notification ||
          message.method != "notifications/initialized") {
        return handshake_failed("expected the initialized notification");
      }
      phase = Phase::Serving;
      if (on_serving) on_serving();
      continue;
    }

    if (message.kind == IncomingMessage::Kind::Response) {
      logger()->debug("ignored a response the server never asked for");
      continue;
    }
    if (message.kind == IncomingMessage::Kind::Notification) {
      logger()->debug("notification method={}", message.method);
      continue;
    }
    const std::string& method = message.method;
    const bool params_ok = message.params.is_null() || message.params.is_object();
    if (method == "initialize") {
      writer.send(result_line(message.id, server_info_json()));
    } else if (method == "ping") {
      writer.send(result_line(message.id, "{}"));
    } else if (method == "prompts/list") {
      writer.send(result_line(message.id, empty_list_result("prompts")));
    } else if (method == "resources/list") {
      writer.send(result_line(message.id, empty_list_result("resources")));
    } else if (method == "resources/templates/list") {
      writer.send(result_line(message.id, empty_list_result("resourceTemplates")));
    } else if (is_refused_method(method)) {
      writer.send(error_line(message.id, kMethodNotFound, method));
    } else if (method == "tools/list") {
      if (!params_ok) {
        writer.send(error_line(message.id, kInvalidParams, "Invalid params"));
        continue;
      }
      workers.submit([&handler, &writer, id = std::move(message.id)] {
        try {
          writer.send(result_line(id, list_permitted_tools(handler)));
        } catch (const std::exception& error) {
          logger()->error("tools/list failed: {}", error.what());
          writer.send(error_line(id, kInternalError, "Internal error"));
        }
      });
    } else if (method == "tools/call") {
      const json& params = message.params;
      const bool well_formed = params.is_object() && params.contains("name") &&
                               params["name"].is_string() &&
                               (!params.contains("arguments") || params["arguments"].is_object() ||
                                params["arguments"].is_null());
      if (!well_formed) {
        writer.send(error_line(message.id, kInvalidParams,
                               "Invalid params: tools/call needs a string name and arguments "
                               "that are an object or null"));
        continue;
      }
      workers.submit(
          [&handler, &writer, id = std::move(message.id), params = std::move(message.params)] {
            try {
              writer.send(call_tool(handler, id, params));
            } catch (const std::exception& error) {
              logger()->error("tools/call failed: {}", error.what());
              writer.send(error_line(id, kInternalError, "Internal error"));
            }
          });
    } else {
      writer.send(error_line(message.id, kMethodNotFound, method));
    }
  }

  workers.finish();
  writer.close();
  if (phase != Phase::Serving) {
    return ServeOutcome{ServeEnd::HandshakeFailed,
                        "the peer closed the connection before the handshake was complete"};
  }
  return ServeOutcome{ServeEnd::PeerClosed, {}};
}

}  // namespace keldrin::mcp_server
