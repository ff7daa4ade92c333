#include "keldrin/core/transfer/in_memory_package.hpp"

#include "keldrin/core/storage/export_container.hpp"
#include "keldrin/core/transfer/container.hpp"

namespace keldrin::transfer {

std::vector<std::uint8_t> build_patient_package(records::Manifest manifest,
                                                const std::vector<StagedBlob>& staged,
                                                const storage::FileKeySet* keys) {
  std::vector<storage::ExportBlobSource> files;
  files.reserve(staged.size());
  for (const auto& blob : staged) files.push_back({blob.source_path, blob.length});
  const std::array<std::uint8_t, 6> signature = kPatientFileSignature.bytes();
  return storage::build_container_in_memory(
      signature, files, keys,
      [&manifest](const std::vector<storage::BlobDigest>& blobs, const std::string& section) {
        std::vector<WrittenBlob> written;
        written.reserve(blobs.size());
        for (const auto& blob : blobs) written.push_back({blob.sha256, blob.length});
        std::vector<records::DocPayload*> documents;
        for (auto& document : manifest.documents) documents.push_back(&document);
        export_container_helper(documents, written);
        manifest.payload_sha256 = section;
        const std::string text = encode_export_manifest(manifest);
        return std::vector<std::uint8_t>(text.begin(), text.end());
      });
}

}  // namespace keldrin::transfer
