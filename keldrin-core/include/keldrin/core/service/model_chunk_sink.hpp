#pragma once
// The stored-file side of a 3D model stream: the model's plaintext, decrypted chunk by chunk
// by the file store, goes into the model's ModelChunkWriter, which hands it to the viewer in
// 4 MiB chunks. Used by the one thread that decrypts the model.

#include <cstdint>
#include <filesystem>

#include "keldrin/core/service/model_stream.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::service {

// A file-store sink over a model writer: a cancelled read or a model longer than its
// declared size fails the write with the writer's ModelStreamError text.
class ModelChunkSink final : public storage::ByteSink {
 public:
  explicit ModelChunkSink(ModelChunkWriter& writer) : writer_(writer) {}
  std::size_t write(std::span<const std::uint8_t> bytes) override {
    writer_.write(bytes);
    return bytes.size();
  }

 private:
  ModelChunkWriter& writer_;
};

// Copies the stored model's plaintext into `writer` and sends the last chunk. Answers the
// bytes copied. Errors: the copy's ("write decrypted stream: model read cancelled", …).
std::uint64_t stream_stored_model(const std::filesystem::path& path,
                                  const storage::FileKeySet* keys, ModelChunkWriter& writer);

}  // namespace keldrin::service
