#include "keldrin/server/stored_files.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/response_stream.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/server/route_audit.hpp"
#include "keldrin/server/server.hpp"
#include "keldrin/server/staging.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kQueuedPieces = 2;

std::shared_ptr<void> permit_of(const std::shared_ptr<Gate>& gate) {
  // Non-null, so an empty pointer always means "no permit".
  return std::shared_ptr<void>(gate.get(), [gate](void*) { gate->release(); });
}

// What the streaming worker and the response body share. The worker ends when the file is
// sent, cannot be read, or the body's receiver is gone; the permit goes with the last holder,
// so a small file that is read whole at once still holds its slot until it has been sent.
struct StreamState {
  std::shared_ptr<storage::PieceChannel> channel =
      std::make_shared<storage::PieceChannel>(kQueuedPieces);
  std::atomic<bool> failed{false};
  std::shared_ptr<void> permit;
};

// The receiving end, owned by the response body. A piece may hold more than one frame (the
// sink sends once 4 MiB or more are buffered), so it is handed out in frames of at most
// 4 MiB. Dropping the body closes the receiver, so a worker blocked on a full channel wakes
// and stops.
struct BodyReader {
  explicit BodyReader(std::shared_ptr<StreamState> s) : state(std::move(s)) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;
  ~BodyReader() { state->channel->close_receiver(); }

  std::string next_frame() {
    if (!piece || offset == piece->size()) {
      auto received = state->channel->receive();
      if (!received) {
        if (state->failed) throw AppError::io("the stored file could not be streamed");
        return {};
      }
      piece = std::move(*received);
      offset = 0;
      if (piece->empty()) return next_frame();
    }
    const std::size_t size = std::min(storage::kResponsePiece, piece->size() - offset);
    std::string frame(reinterpret_cast<const char*>(piece->data()) + offset, size);
    offset += size;
    return frame;
  }

  std::shared_ptr<StreamState> state;
  std::shared_ptr<const std::vector<std::uint8_t>> piece;
  std::size_t offset = 0;
};

// now + limit, or nullopt when that lies past the clock's range (the wait never runs out).
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
  using TimePoint = std::chrono::steady_clock::time_point;
  if (limit.count() < 0) return now;
  const auto room = TimePoint::max() - now;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(room) <= limit) return std::nullopt;
  return now + limit;
}

}  // namespace

std::optional<std::uint64_t> probe_stored_file(const fs::path& path,
                                               const storage::FileKeySet* keys) {
  // A file that cannot be read is no chunked envelope; its own route reports the failure.
  if (!storage::is_chunked_envelope_file(path)) return std::nullopt;
  if (keys == nullptr) {
    throw AppError::validation(
        "this file is stored in the chunked format, which this host cannot decrypt — no file key "
        "is loaded");
  }
  return storage::stored_plaintext_size(path, keys);
}

std::variant<std::shared_ptr<void>, Response> acquire_gate_permit(
    std::chrono::milliseconds wait_limit, HostContext& context, const std::shared_ptr<Gate>& gate,
    std::size_t gate_slot, const MonotonicClock& clock) {
  const auto now = [&clock] { return clock ? clock() : std::chrono::steady_clock::now(); };
  const auto started = now();
  const auto deadline = deadline_after(std::chrono::steady_clock::now(), wait_limit);
  std::shared_ptr<void> permit;
  if (gate->try_acquire()) {
    permit = permit_of(gate);
  } else {
    struct Waiter {
      std::mutex mutex;
      std::condition_variable granted_cv;
      bool granted = false;
    };
    auto waiter = std::make_shared<Waiter>();
    const auto id = gate->enqueue([waiter] {
      std::lock_guard lock(waiter->mutex);
      waiter->granted = true;
      waiter->granted_cv.notify_all();
    });
    bool granted = false;
    {
      std::unique_lock lock(waiter->mutex);
      if (deadline) {
        granted = waiter->granted_cv.wait_until(lock, *deadline, [&] { return waiter->granted; });
      } else {
        waiter->granted_cv.wait(lock, [&] { return waiter->granted; });
        granted = true;
      }
    }
    // A grant that raced the deadline is ours and is kept rather than handed back.
    if (granted || !gate->cancel(id)) permit = permit_of(gate);
  }
  auto& slot = context.metrics->gates.at(gate_slot);
  // Strictly more than one second: a wait of exactly one second is not counted.
  if (now() - started > std::chrono::seconds(1)) ++slot.waits_over_1s;
  if (permit) return permit;
  ++slot.rejected;
  Response busy = Response::status_only(503);
  busy.headers.emplace_back("retry-after", "30");
  return busy;
}

Response file_body_response(const fs::path& path, std::shared_ptr<const storage::FileKeySet> keys,
                            std::shared_ptr<void> permit, std::string_view media_type,
                            std::uint64_t plaintext_size) {
  if (!keys) {
    // Without the key the worker could only copy what is on disk: ciphertext, or an older
    // format's envelope. Nothing stored leaves the host that way.
    spdlog::error("a stored file body was asked for without the file key; nothing is streamed");
    return Response::status_only(500);
  }
  auto state = std::make_shared<StreamState>();
  state->permit = std::move(permit);
  try {
    std::thread([state, path, keys = std::move(keys)] {
      try {
        storage::ResponseBodySink sink(state->channel);
        storage::copy_stored_plaintext(path, keys.get(), sink);
        sink.flush_response_piece();
      } catch (const std::exception& error) {
        const auto* app_error = dynamic_cast<const AppError*>(&error);
        spdlog::warn("aborting a streamed document body: the stored file could not be read kind={}",
                     app_error ? error_kind_name(app_error->kind()) : "internal");
        // The body must end broken, never quietly short.
        state->failed = true;
      }
      // The permit goes with the state, when this worker and the body have both let go.
      state->channel->close_sender();
    }).detach();
  } catch (const std::system_error&) {
    spdlog::error("could not start a streaming worker");
    return Response::status_only(500);
  }

  Response response;
  response.headers.emplace_back("content-type", std::string(media_type));
  response.headers.emplace_back("cache-control", std::string(kNoStoreCache));
  response.content_length = plaintext_size;
  auto reader = std::make_shared<BodyReader>(state);
  response.stream = [reader]() -> std::string { return reader->next_frame(); };
  response.keep_alive = reader;
  return response;
}

Response range_not_satisfiable_response(std::optional<std::uint64_t> total_length) {
  Response response = Response::status_only(416);
  response.headers.emplace_back("cache-control", std::string(kNoStoreCache));
  if (total_length) {
    response.headers.emplace_back("content-range", "bytes */" + std::to_string(*total_length));
  }
  return response;
}

std::optional<std::string> file_name_stem(std::string_view name) {
  const fs::path component = fs::path(std::string(name)).filename();
  if (component.empty() || component == "." || component == "..") return std::nullopt;
  const std::string text = component.string();
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return text;
  return text.substr(0, dot);
}

std::optional<Response> serve_stored_file(const StoredFileServe& request) {
  HostContext& context = *request.context;
  std::optional<std::uint64_t> plaintext_size;
  try {
    plaintext_size = probe_stored_file(request.path, context.file_keys.get());
  } catch (const AppError& error) {
    return app_error_into_response(error);
  }
  if (!plaintext_size) {
    std::error_code ec;
    const auto length = fs::file_size(request.path, ec);
    if (ec) return std::nullopt;
    const auto allowance = request.wire_limit > UINT64_MAX - kEnvelopeAllowance
                               ? UINT64_MAX
                               : request.wire_limit + kEnvelopeAllowance;
    if (length > allowance) {
      return app_error_into_response(AppError::validation(request.too_large_message));
    }
    return std::nullopt;
  }

  auto waited =
      acquire_gate_permit(request.permit_wait, context, request.stream_gate, request.gate_slot);
  if (auto* refusal = std::get_if<Response>(&waited)) return std::move(*refusal);
  auto permit = std::get<std::shared_ptr<void>>(std::move(waited));

  const auto stem = request.entity_id ? request.entity_id : file_name_stem(request.file_name);
  write_read_audit(
      context, request.session, request.entity_type,
      stem ? std::optional<std::string_view>(*stem) : std::nullopt,
      request.patient_id ? std::optional<std::string_view>(*request.patient_id) : std::nullopt,
      request.details);

  return file_body_response(request.path, context.file_keys, std::move(permit),
                            mime_type_for_file(request.file_name), *plaintext_size);
}

}  // namespace keldrin::server
