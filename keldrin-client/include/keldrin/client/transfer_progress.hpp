#pragma once
// The progress reporter of one file transfer: registers the transfer for cancellation, sends
// "active" at its start and at most every 250 ms while bytes move, and ends exactly once with
// "done", "failed" or "cancelled". A reporter that goes out of use unfinished ends itself, so
// the web interface never keeps a line for a transfer that is gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/client/transfer_registry.hpp"

namespace keldrin::client {

class TransferProgress {
 public:
  TransferProgress(std::shared_ptr<TransferRegistry> registry, std::string kind,
                   std::string file_name, std::optional<std::uint64_t> total_bytes);
  ~TransferProgress();
  TransferProgress(TransferProgress&& other) noexcept;
  TransferProgress& operator=(TransferProgress&&) = delete;
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

  const std::string& transfer_id() const { return transfer_id_; }
  const TransferEntry& entry() const { return entry_; }
  bool is_cancelled() const { return entry_.is_cancelled(); }
  std::uint64_t done_bytes() const { return done_bytes_; }
  bool finished() const { return finished_; }

  // Counts moved bytes (saturating); sends "active" when 250 ms have passed since the last.
  void advance(std::uint64_t bytes);
  // Ends the reporter with its final status; only the first call counts.
  void finish(const char* status) noexcept;
  // "cancelled" when the transfer was cancelled, else "failed": how a transfer that ended with
  // an error is reported.
  void finish_unsuccessful() noexcept;

 private:
  void publish(const char* status) const noexcept;

  std::shared_ptr<TransferRegistry> registry_;
  TransferEntry entry_;
  std::string transfer_id_;
  std::string kind_;
  std::string file_name_;
  std::optional<std::uint64_t> total_bytes_;
  std::uint64_t done_bytes_ = 0;
  std::chrono::steady_clock::time_point last_event_{};
  bool finished_ = false;
};

// The spacing of "active" events while bytes move.
inline constexpr std::chrono::milliseconds kProgressEventInterval{250};

// Starts a transfer-phase reporter and sends its first "active" event (0 bytes done). Without
// a registry the transfer runs unseen and cannot be cancelled by id.
TransferProgress emit_transfer_progress(std::shared_ptr<TransferRegistry> registry,
                                        std::string kind, std::string file_name,
                                        std::optional<std::uint64_t> total_bytes);
void advance_progress(TransferProgress& progress, std::uint64_t bytes);
void finish_progress(TransferProgress& progress, const char* status);

}  // namespace keldrin::client
