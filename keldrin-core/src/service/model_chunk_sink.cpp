#include "keldrin/core/service/model_chunk_sink.hpp"

#include "keldrin/core/storage/streaming.hpp"

namespace keldrin::service {

std::uint64_t stream_stored_model(const std::filesystem::path& path,
                                  const storage::FileKeySet* keys, ModelChunkWriter& writer) {
  ModelChunkSink sink(writer);
  const std::uint64_t copied = storage::copy_stored_plaintext(path, keys, sink);
  writer.finish();
  return copied;
}

}  // namespace keldrin::service
