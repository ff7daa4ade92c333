#pragma once
// Reading the exchange containers: patient files (.kdx, "KDPX") and recent-documents deltas
// (.kddx, "KDDX"). Layout, all integers little-endian, no padding:
//   magic (4) | version u16 (1) | manifest length M u32 (1..8 MiB) | manifest (M bytes of JSON)
//   | block count N u32 (0..100,000) | N times: length L u32, then L bytes
// and nothing after the last block. The payload is everything from offset 10 + M to the end;
// its SHA-256 is the manifest's payloadSha256.
//
// Opening indexes the blocks without reading them; a block is reached later by one seek.
// Nothing here writes anything. An opened container owns its file, and its block operations
// move the file position, so one container belongs to one task at a time.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/byte_stream.hpp"

namespace keldrin::transfer {

// The 6 bytes a container begins with: its kind's magic and the container version.
struct ContainerSignature {
  std::array<char, 4> magic{};
  std::uint16_t version = 1;

  std::array<std::uint8_t, 6> bytes() const noexcept;
};

inline constexpr ContainerSignature kPatientFileSignature{{'K', 'D', 'P', 'X'}, 1};
inline constexpr ContainerSignature kDeltaFileSignature{{'K', 'D', 'D', 'X'}, 1};

inline constexpr std::string_view kPatientFileHeaderMissing =
    "missing the KDPX file header — this is not a Keldrin patient-export file";
inline constexpr std::string_view kDeltaFileHeaderMissing =
    "missing the KDDX file header — this is not a Keldrin recent-documents export file";

inline constexpr std::uint64_t kMaxManifestLength = 8'388'608;
inline constexpr std::uint32_t kMaxContainerBlocks = 100'000;
// Blocks up to this size may be read whole into memory by the import; larger ones are
// streamed into the file store.
inline constexpr std::uint64_t kInMemoryBlockLimit = 209'715'200;

inline constexpr std::string_view kManifestInvalid = "The import manifest is invalid";
inline constexpr std::string_view kTruncatedMidBlob = "the file is truncated mid-blob";

// Where one block's bytes lie: `offset` is the first byte after its length field.
struct BlockSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// An opened container ("block source"): the manifest bytes, the block table and the open
// file. Move-only; dropping it closes the file.
struct ContainerIndex {
  platform::UniqueFd file;
  std::vector<std::uint8_t> manifest;
  std::vector<BlockSpan> blocks;     // block 0 to N-1 in file order
  std::uint64_t payload_offset = 0;  // 10 + M: the block count
  std::uint64_t payload_length = 0;  // file size - payload_offset

  std::uint32_t block_count() const noexcept { return static_cast<std::uint32_t>(blocks.size()); }
};

// Opens and indexes a container. ValidationError: `missing_header` for a file shorter than
// 10 bytes or with other first 6 bytes; "manifest length {M} is out of range"; "the file is
// truncated after its manifest"; "blob count {N} is out of range"; "the file is truncated
// mid-blob-header"; "blob length overflows the file"; "the file is truncated mid-blob"; "the
// file has unexpected trailing data after its last file". IoError "open export file: …",
// "inspect export file: …", "read export file: …". On failure the file is closed.
ContainerIndex read_container_index(const ContainerSignature& signature,
                                    std::string_view missing_header,
                                    const std::filesystem::path& path);
// read_container_index with the patient-file signature and sentence.
ContainerIndex open_patient_export_file(const std::filesystem::path& path);
// read_container_index with the delta signature and sentence.
ContainerIndex open_delta_export_file(const std::filesystem::path& path);

// SHA-256 of the payload as 64 lower-case hex digits, streamed through one 4 MiB buffer.
// IoError "read export file: …"; ValidationError kTruncatedMidBlob when the file shrank.
std::string compute_payload_digest(ContainerIndex& container);

// Positions the file at block n's first byte and answers its length. ValidationError "the
// file references a missing data block (#n)"; IoError "read export file: …".
std::uint64_t seek_to_block(ContainerIndex& container, std::uint32_t n);

// Block n whole; a block longer than `limit` is refused with ValidationError "a file inside
// the bundle is too large to process in memory" (one exactly `limit` long is read). A short
// read or read failure is ValidationError kTruncatedMidBlob.
std::vector<std::uint8_t> read_block_into_memory(ContainerIndex& container, std::uint32_t n,
                                                 std::uint64_t limit);

// SHA-256 of block n's bytes in constant memory. ValidationError kTruncatedMidBlob at an
// early end of file, IoError "read payload: …" for another read failure.
std::string digest_block(ContainerIndex& container, std::uint32_t n);

// A reader of exactly block n's bytes (it ends after them), for streaming a block into the
// file store: construct it right before use; any other block operation on the same container
// moves the position under it. A read failure throws the system's error (OsError), an early
// end of file ends the reader short (the consumer reports the truncation).
class BlockReader final : public storage::ByteSource {
 public:
  BlockReader(ContainerIndex& container, std::uint32_t n);  // seek_to_block's errors
  std::size_t read(std::span<std::uint8_t> out) override;
  std::uint64_t length() const noexcept { return length_; }

 private:
  int fd_;
  std::uint64_t length_;
  std::uint64_t left_;
};

// The manifest bytes of a patient file as one Manifest, nothing but JSON white space around
// it. Every failure is ValidationError kManifestInvalid, without the reader's detail.
records::Manifest import_manifest_invalid(std::span<const std::uint8_t> manifest_bytes);
inline records::Manifest parse_import_manifest(std::span<const std::uint8_t> manifest_bytes) {
  return import_manifest_invalid(manifest_bytes);
}
// The same for the manifest of a delta.
records::DeltaManifest parse_delta_manifest(std::span<const std::uint8_t> manifest_bytes);

// A patient file after the whole opening sequence: its manifest has passed every check of
// validate_transfer_manifest, so its blocks may be read for storing or comparison.
struct OpenedPatientFile {
  ContainerIndex container;
  records::Manifest manifest;
  std::string payload_digest;
};

// open_patient_export_file, import_manifest_invalid, compute_payload_digest and
// validate_transfer_manifest, in that order; the first failure is thrown unchanged.
OpenedPatientFile open_patient_file(const std::filesystem::path& path);

// A delta after the same sequence with its own reader and validate_delta_manifest.
struct OpenedDeltaFile {
  ContainerIndex container;
  records::DeltaManifest manifest;
  std::string payload_digest;
};
OpenedDeltaFile open_delta_file(const std::filesystem::path& path);

}  // namespace keldrin::transfer
