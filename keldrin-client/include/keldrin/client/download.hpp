#pragma once
// Files from the host that may be large are streamed piece by piece, never held whole: the
// answer's head is read within a deadline, then its body is pumped into a sink under the
// caller's limits, with cancellation and progress between pieces.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/client/host_client.hpp"

namespace keldrin::client {

class TransferProgress;

// The settings of one streamed download, chosen by its caller.
struct DownloadLimits {
  std::optional<std::uint64_t> max_bytes;
  // When given, more bytes than this fail at once and fewer at the end fail too.
  std::optional<std::uint64_t> declared_length;
  std::optional<std::chrono::milliseconds> total_time_limit;
};

// An answer whose head was read and whose body waits on its connection.
class StreamedAnswer {
 public:
  struct State;
  explicit StreamedAnswer(std::unique_ptr<State> state);
  ~StreamedAnswer();
  StreamedAnswer(StreamedAnswer&&) noexcept;
  StreamedAnswer& operator=(StreamedAnswer&&) = delete;

  std::uint16_t status() const;
  const Headers& headers() const;
  // From Content-Length; absent when the header is missing or not a plain decimal number.
  std::optional<std::uint64_t> declared_length() const;

  // Reads the next piece of the body into `buffer`: the number of bytes, 0 at its end. Waits
  // at most `silence`; a set `cancel_flag` ends the wait at once with the cancellation error.
  std::size_t read_piece(std::span<char> buffer, std::chrono::milliseconds silence,
                         const std::atomic<bool>* cancel_flag);

 private:
  std::unique_ptr<State> state_;
};

// Sends one request on a fresh connection and reads the answer's head within `deadline`,
// leaving a successful body unread. An answer outside 2xx is read whole and thrown as the
// error it carries. Never sends twice and runs no contract check. Throws AppError.
StreamedAnswer send_with_deadline(HostClient& client, std::string_view method,
                                  std::string_view path, std::string body,
                                  std::chrono::milliseconds deadline);

using DownloadSink = std::function<void(std::span<const char>)>;

// Pumps the body into `sink` under `limits`; a piece that breaks a limit never reaches the
// sink. Gives the number of bytes received. Sends no final progress status. Throws AppError.
std::uint64_t stream_body_to_sink(StreamedAnswer& answer, const DownloadLimits& limits,
                                  TransferProgress* progress, const DownloadSink& sink);

// Streams the body into "<target>.part" (0600), forces it to disk and moves it over `target`.
// On any failure the part file is removed and the target stays as it was. Gives the number of
// bytes written. Throws AppError.
std::uint64_t download_to_file(StreamedAnswer answer, const DownloadLimits& limits,
                               const std::filesystem::path& target, TransferProgress* progress);

// IoError "the transfer was cancelled".
AppError transfer_cancelled_error();

}  // namespace keldrin::client
