#pragma once
// Serving stored files of the chunked encrypted format to clients: the file is decrypted on a
// worker while it is sent, at most two 4 MiB pieces queued, under a permit of the route's
// stream gate that lives exactly as long as the body. Files of the older formats are left to
// the calling route, which sends them whole within its wire limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keldrin/server/http.hpp"
#include "keldrin/server/limits.hpp"

namespace keldrin::storage {
struct FileKeySet;
}

namespace keldrin::server {

class Gate;
struct HostContext;

inline constexpr std::chrono::seconds kStreamPermitWait{300};
// A file of the older formats may be this much longer than the wire limit: its envelope.
inline constexpr std::uint64_t kEnvelopeAllowance = 34;
inline constexpr std::string_view kNoStoreCache = "no-store, no-cache, must-revalidate";

// Chunked: its plaintext size. Not chunked, or not readable as an envelope at all: nullopt
// (the route then reads it by its own path and answers that path's error).
// Throws ValidationError when the file is chunked and no key is loaded, and the storage
// layer's AppError when the chunked file's length cannot be read.
std::optional<std::uint64_t> probe_stored_file(const std::filesystem::path& path,
                                               const storage::FileKeySet* keys);

// One permit of `gate`, waited for in arrival order at most `wait_limit` (a limit past the
// clock's range never runs out), or the answer to send instead: 503 with "retry-after: 30"
// when the wait ran out. A wait longer than one second is counted in the gate slot's
// kd_gate_waits_over_1s_total, a refusal in its kd_gate_rejected_total. `clock` measures the
// wait for the counters (the steady clock when empty). Blocks: call from a handler (worker
// thread).
std::variant<std::shared_ptr<void>, Response> acquire_gate_permit(
    std::chrono::milliseconds wait_limit, HostContext& context, const std::shared_ptr<Gate>& gate,
    std::size_t gate_slot, const MonotonicClock& clock = {});

// 200 with the media type, the plaintext size as content-length and no caching; the body is
// decrypted with `keys` by a streaming worker into a channel of two pieces and handed to the
// connection in frames of at most 4 MiB. The permit is released when the body has been sent
// or the client went away and the worker has stopped. Stored bytes leave the host only
// decrypted, so there is no form without a key: a null `keys` answers 500 and streams
// nothing.
Response file_body_response(const std::filesystem::path& path,
                            std::shared_ptr<const storage::FileKeySet> keys,
                            std::shared_ptr<void> permit, std::string_view media_type,
                            std::uint64_t plaintext_size);

// 416 without caching; "content-range: bytes */<total>" when the total length is known.
Response range_not_satisfiable_response(std::optional<std::uint64_t> total_length);

struct StoredFileServe {
  std::filesystem::path path;
  std::string file_name;  // gives the media type and the fallback audit entity id
  std::shared_ptr<HostContext> context;
  Session session;
  std::shared_ptr<Gate> stream_gate;
  std::size_t gate_slot = 0;
  std::string entity_type;
  std::string details;
  std::optional<std::string> entity_id;
  std::optional<std::string> patient_id;
  std::uint64_t wire_limit = 268'435'456;
  std::string too_large_message;
  std::chrono::milliseconds permit_wait = kStreamPermitWait;
};

// The answer for a chunked file (streamed, or the error/503 that replaces it), or nullopt
// when the file is not chunked and within the wire limit (or its size cannot be read): the
// route then sends it by its own path. Blocks: call from a handler.
std::optional<Response> serve_stored_file(const StoredFileServe& request);

// The audit entity id of a file served without one: the name's last component without its
// extension ("scan.tar.gz" -> "scan.tar", ".hidden" whole); nullopt for no usable component.
std::optional<std::string> file_name_stem(std::string_view name);

}  // namespace keldrin::server
