#include "keldrin/server/update_stream.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/storage/response_stream.hpp"

namespace keldrin::server {
namespace {

constexpr std::size_t kQueuedChunks = 2;

struct PumpState {
  storage::PieceChannel channel{kQueuedChunks};
  // Set when the body must end broken: a read failed, the file ended early, or the client
  // stalled past the deadline.
  std::atomic<bool> broken{false};
  std::shared_ptr<void> permit;
};

// Dropped with the response body (sent, or the connection gone): wakes a pump blocked on the
// full channel so it ends.
struct Receiver {
  explicit Receiver(std::shared_ptr<PumpState> s) : state(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { state->channel.close_receiver(); }
  std::shared_ptr<PumpState> state;
};

void pump(PumpState& state, int fd, std::uint64_t length, std::size_t chunk_size,
          std::chrono::milliseconds chunk_deadline) {
  std::vector<std::uint8_t> buffer(chunk_size);
  std::uint64_t sent = 0;
  while (sent < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, length - sent));
    std::size_t read = 0;
    try {
      read = platform::read_up_to(fd, std::span(buffer.data(), want));
    } catch (const std::exception&) {
      spdlog::warn("an update package could not be read; the download ends broken");
      state.broken = true;
      return;
    }
    if (read == 0) break;
    auto piece =
        std::make_shared<const std::vector<std::uint8_t>>(buffer.begin(), buffer.begin() + read);
    switch (state.channel.send_within(std::move(piece), chunk_deadline)) {
      case storage::PieceChannel::SendOutcome::sent:
        sent += read;
        break;
      case storage::PieceChannel::SendOutcome::timed_out:
        state.broken = true;
        return;
      case storage::PieceChannel::SendOutcome::receiver_gone:
        return;
    }
  }
  // A package that shrank while it was sent must not pass for a whole one.
  if (sent < length) state.broken = true;
}

}  // namespace

Response start_update_package_stream(platform::UniqueFd package, std::shared_ptr<void> permit,
                                     std::size_t chunk_size,
                                     std::chrono::milliseconds chunk_deadline) {
  struct stat info {};
  if (::fstat(package.get(), &info) != 0 || info.st_size < 0) {
    throw AppError::io("read the length of an update package");
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  if (chunk_size == 0) chunk_size = 1;
  auto state = std::make_shared<PumpState>();
  state->permit = std::move(permit);
  try {
    std::thread([state, fd = std::make_shared<platform::UniqueFd>(std::move(package)), length,
                 chunk_size, chunk_deadline] {
      pump(*state, fd->get(), length, chunk_size, chunk_deadline);
      state->channel.close_sender();
      state->permit.reset();
    }).detach();
  } catch (const std::system_error&) {
    throw AppError::io("start an update package download");
  }

  Response response;
  response.content_length = length;
  auto receiver = std::make_shared<Receiver>(state);
  response.stream = [receiver]() -> std::string {
    auto piece = receiver->state->channel.receive();
    if (!piece) {
      if (receiver->state->broken) throw AppError::io("the update package could not be sent");
      return {};
    }
    return std::string((*piece)->begin(), (*piece)->end());
  };
  response.keep_alive = receiver;
  return response;
}

}  // namespace keldrin::server
