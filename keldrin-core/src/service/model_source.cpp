#include "keldrin/core/service/model_source.hpp"

#include <atomic>
#include <memory>

#include "keldrin/core/service/model_chunk_sink.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/util/file_helpers.hpp"

namespace keldrin::service {

std::uint64_t model_viewer_size_limit(std::optional<std::int64_t> configured_mib) {
  if (configured_mib && *configured_mib >= 1 && *configured_mib <= 2048) {
    return static_cast<std::uint64_t>(*configured_mib) * 1'048'576;
  }
  return kDefaultModelViewerLimit;
}

std::uint64_t check_model_source(const ModelSourceCheck& check) {
  const std::uint64_t size = storage::stored_plaintext_size(check.path, check.keys);
  util::check_model_viewer_input_size(size, check.size_limit);
  if (check.keys != nullptr && size >= kModelStreamingThreshold) {
    bool chunked = false;
    try {
      chunked = storage::detect_envelope_version(check.path) == storage::kChunkedEnvelopeVersion;
    } catch (const std::exception&) {
      chunked = false;
    }
    if (!chunked) throw AppError::validation(kModelNeedsStreamingEnvelope);
  }
  if (size != check.expected_size) throw AppError::conflict(kModelSourceSizeChanged);
  return size;
}

void pump_model_chunks(const std::filesystem::path& path, const storage::FileKeySet* keys,
                       std::uint64_t expected_size, ModelChunkSender sender) {
  // Nothing outside cancels a pump: a receiver that leaves is noticed by the channel.
  auto never_cancelled = std::make_shared<const std::atomic<bool>>(false);
  ModelChunkWriter writer(std::move(sender), expected_size, never_cancelled);
  try {
    ModelChunkSink sink(writer);
    const std::uint64_t copied = storage::copy_stored_plaintext(path, keys, sink);
    if (copied != expected_size) {
      writer.fail(AppError::io(kModelEndedAtUnexpectedSize));
      return;
    }
    try {
      writer.finish();
    } catch (const AppError&) {
      writer.fail(AppError::io(kModelReadWasCancelled));
    }
  } catch (const AppError& error) {
    writer.fail(error);
  } catch (const std::exception& error) {
    writer.fail(AppError::io(error.what()));
  }
}

}  // namespace keldrin::service
