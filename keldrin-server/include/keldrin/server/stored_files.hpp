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

// Chunked: its plaintext size. Not chunked: nullopt.
// Throws ValidationError when the file is chunked and no key is loaded, IoError "probe a
// stored file: …" when its header cannot be read.
std::optional<std::uint64_t> probe_stored_file(const std::filesystem::path& path,
                                               const storage::FileKeySet* keys);

// One permit of `gate`, waited for in arrival order at most `max_wait`, or the answer to send
// instead: 503 with "retry-after: 30" when the wait ran out. Counts the slot's waits over a
// second and its refusals. Blocks: call from a handler (worker thread).
std::variant<std::shared_ptr<void>, Response> wait_stream_permit(std::chrono::milliseconds max_wait,
                                                                 HostContext& context,
                                                                 const std::shared_ptr<Gate>& gate,
                                                                 std::size_t gate_slot);

// 200 with the media type, the plaintext size as content-length and no caching; the body is
// decrypted by a streaming worker into a channel of two pieces. The permit is released when
// the body has been sent or the client went away and the worker has stopped.
Response file_body_response(const std::filesystem::path& path,
                            std::shared_ptr<const storage::FileKeySet> keys,
                            std::shared_ptr<void> permit, std::string_view media_type,
                            std::uint64_t plaintext_size);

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
