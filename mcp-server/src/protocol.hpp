#pragma once
// The server side of the Model Context Protocol over a pair of file descriptors: JSON-RPC
// 2.0, one message per line. The handshake runs first (the initialize request, then the
// initialized notification); after it, every line is answered on its own: tools/list and
// tools/call run on a bounded pool of workers, so several calls may run at once, and their
// answers reach the output whole, one per line, in the order they complete. Lines that are
// not a well-formed message get a JSON-RPC error and serving goes on.
//
// One thread reads, one writes, the workers run calls; the handler is shared read-only.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "server_handler.hpp"

namespace keldrin::mcp_server {

// A line longer than this is discarded unread and answered as unparsable. The largest
// legitimate message, a tools/call with a few thousand ids or paths, stays far below it; the
// cap keeps one hostile line from holding the process's memory.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
// Deeper nesting is refused before parsing: no tool takes arguments nested more than four
// levels, and the parser's cost grows with depth.
inline constexpr std::size_t kMaxNestingDepth = 64;
// Tool calls run at once; the vault's connection pool holds five connections and each call
// uses one at a time, so a fifth stays free for the permission notice.
inline constexpr unsigned kWorkerCount = 4;
// Requests read but not yet started; when full, reading waits, so a flood of requests holds
// a bounded amount of memory.
inline constexpr std::size_t kPendingRequests = 64;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequestCode = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct IncomingMessage {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  nlohmann::json id;  // string or integer for a request
  std::string method;
  nlohmann::json params;  // null when absent
};

struct MessageError {
  int code = 0;
  std::string message;
  nlohmann::json id;  // null unless the message's own id could be read
};

// Reads one line as a JSON-RPC message: -32700 for text that is not JSON (bad UTF-8
// included) or is nested too deeply; -32600 for a batch, a duplicate key, a value that is not
// a message, or an id that is neither a string nor an integer.
std::variant<IncomingMessage, MessageError> read_message(std::string_view line);

// The answers written to the peer.
std::string result_line(const nlohmann::json& id, const std::string& result_json);
std::string error_line(const nlohmann::json& id, int code, std::string_view message);
// The result of "initialize": protocol version, capabilities, server info, instructions.
std::string server_info_json();

enum class ServeEnd {
  PeerClosed,       // input ended after the handshake
  HandshakeFailed,  // the first messages were not initialize and initialized
  ReadFailed,       // the input could not be read
};

struct ServeOutcome {
  ServeEnd end = ServeEnd::PeerClosed;
  std::string detail;  // what went wrong, for the exit message
};

// Serves until the input ends. `on_serving` runs once the handshake is complete.
ServeOutcome serve(const McpServerHandler& handler, int in_fd, int out_fd,
                   const std::function<void()>& on_serving);

}  // namespace keldrin::mcp_server
