#pragma once
// The writing pieces of export containers (patient files "KDPX", deltas "KDDX"): a blob
// section streamed from stored files with the SHA-256 of each blob and of the whole section
// computed as the bytes pass, and the container around it. Layout (integers little-endian):
//   container: signature (4-byte magic, u16 version) | manifest length u32 | manifest | section
//   section:   blob count u32 | per blob: length u32, that many plaintext bytes
// Nothing else: no padding, no trailer. An export owns its section writer; nothing is shared.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

inline constexpr std::uint64_t kMaxExportBlobs = 100'000;
inline constexpr std::uint64_t kMaxExportBlobLength = 4'294'967'295;  // the u32 length prefix
inline constexpr std::uint64_t kMaxExportManifest = 8'388'608;

class BlobSectionWriter {
 public:
  BlobSectionWriter(std::unique_ptr<ByteSink> writer, std::uint32_t declared);
  ~BlobSectionWriter();
  BlobSectionWriter(BlobSectionWriter&&) noexcept;
  BlobSectionWriter& operator=(BlobSectionWriter&&) noexcept;

  std::uint32_t declared() const noexcept { return declared_; }
  std::uint32_t written() const noexcept { return written_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

 private:
  friend void write_section_u32(BlobSectionWriter&, std::uint32_t);
  friend struct CappedHashWriter;
  friend struct BlobSectionAccess;
  std::unique_ptr<ByteSink> writer_;
  std::unique_ptr<Sha256Sink> digest_;
  std::uint32_t declared_ = 0;
  std::uint32_t written_ = 0;
  std::uint64_t bytes_ = 0;
};

// Refuses more than kMaxExportBlobs (ValidationError "too many files to export (<n>, max
// 100000)") before writing anything; otherwise writes the count.
BlobSectionWriter begin_blob_section(std::unique_ptr<ByteSink> writer, std::uint64_t count);
// IoError "write export container: <error>".
void write_section_u32(BlobSectionWriter& section, std::uint32_t value);

struct ExportBlobSource {
  std::filesystem::path path;
  std::uint64_t expected_size = 0;  // the plaintext size recorded for the document
};
struct BlobDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t length = 0;
};
// Streams one stored file's plaintext into the section as a blob of `length` bytes.
BlobDigest write_export_blob(BlobSectionWriter& section, std::uint64_t length,
                             const ExportBlobSource& source, const FileKeySet* keys);

struct FinishedSection {
  std::unique_ptr<ByteSink> writer;
  std::string sha256;
  std::uint64_t length = 0;
};
// ValidationError "the export declared <d> files but wrote <w>" when the count is off.
FinishedSection finish_blob_section(BlobSectionWriter section);

void check_export_manifest_size(std::span<const std::uint8_t> manifest);
AppError blob_too_large_error(std::uint64_t length);

// Writes signature, manifest length, manifest and exactly `staged_length` bytes of the staged
// section; answers 10 + manifest length + staged length.
std::uint64_t write_bundle_container(ByteSink& writer, std::span<const std::uint8_t, 6> signature,
                                     std::span<const std::uint8_t> manifest, ByteSource& staged,
                                     std::uint64_t staged_length);

// Largest container built in memory (the in-memory patient package). A bigger one is refused
// before any file is read: the file-writing export streams any size, while this road must keep
// the process's memory bounded whatever the patient holds.
inline constexpr std::uint64_t kMaxInMemoryContainer = 1'073'741'824;

// The manifest of a container, made once the blobs are written: their digests in file order
// and the section digest.
using ManifestForSection = std::function<std::vector<std::uint8_t>(
    const std::vector<BlobDigest>& blobs, const std::string& section_sha256)>;

// The whole container in one buffer, each stored file streamed straight into it (never read
// whole on its own) and the section never copied into a second buffer: peak memory is the
// container plus the manifest limit. ValidationError "this export is too large to build in
// memory (<n> bytes, max 1073741824); export it to a file instead" before anything is read,
// then the errors of the section writer and check_export_manifest_size.
std::vector<std::uint8_t> build_container_in_memory(std::span<const std::uint8_t, 6> signature,
                                                    std::span<const ExportBlobSource> files,
                                                    const FileKeySet* keys,
                                                    const ManifestForSection& manifest);

}  // namespace keldrin::storage
