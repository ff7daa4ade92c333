#pragma once
// The two blocking steps behind opening a stored 3D model as a stream for the viewer: the
// check that decides whether the stored file may be streamed, then the pump that decrypts it
// into the model chunk channel. The check always runs first and never at the same time as the
// pump of the same request. Both are blocking: run them on a blocking worker.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "keldrin/core/service/model_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::service {

// From this plaintext size on, a model of a keyed vault must sit in the chunked envelope: a
// one-piece envelope would be read whole into memory before the first chunk leaves.
inline constexpr std::uint64_t kModelStreamingThreshold = 268'435'456;
// The viewer's limit when its setting is absent or outside 1..2048 MiB.
inline constexpr std::uint64_t kDefaultModelViewerLimit = 268'435'456;

inline constexpr char kModelNeedsStreamingEnvelope[] =
    "the model source needs a streaming envelope; re-import its original file";
inline constexpr char kModelSourceSizeChanged[] =
    "the model source size changed; reload the document";
inline constexpr char kModelEndedAtUnexpectedSize[] =
    "the model source ended at an unexpected size";
inline constexpr char kModelReadWasCancelled[] = "the model read was cancelled";

// The viewer's size limit in bytes from its setting in MiB.
std::uint64_t model_viewer_size_limit(std::optional<std::int64_t> configured_mib);

struct ModelSourceCheck {
  std::filesystem::path path;
  const storage::FileKeySet* keys = nullptr;
  std::uint64_t size_limit = kDefaultModelViewerLimit;
  std::uint64_t expected_size = 0;  // the document row's file_size
};

// The plaintext size, when the model may be streamed. Errors, before any byte is decrypted:
// the size computation's own; ValidationError "model_viewer_input_too_large";
// ValidationError kModelNeedsStreamingEnvelope; Conflict kModelSourceSizeChanged.
std::uint64_t check_model_source(const ModelSourceCheck& check);

// Decrypts the model into the channel: its chunks in file order, then the channel's end after
// the whole expected size, or one AppError item (the reader's error, kModelEndedAtUnexpectedSize,
// kModelReadWasCancelled). A receiver that went away stops the pump at its next write; the
// final item is then dropped. Never throws.
void pump_model_chunks(const std::filesystem::path& path, const storage::FileKeySet* keys,
                       std::uint64_t expected_size, ModelChunkSender sender);

}  // namespace keldrin::service
