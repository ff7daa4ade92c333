#pragma once
// Writing a patient file or delta to a destination path. The data blocks stream from their
// stored files into a temporary region file while they are digested; the manifest's block
// references and payload digest are completed from what was written; the manifest is encoded
// (at most 8 MiB); the container is assembled in a second temporary file, flushed to the
// device and renamed over the destination, whose folder is then flushed. The destination
// holds its old content or the whole new file, never a part, and after a failure neither
// temporary file remains.
//
// Free space is reserved before an export starts: twice the region's size, since region and
// bundle exist together until the region is deleted; the region's share is given back as
// soon as the region is complete.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/transfer/container.hpp"

namespace keldrin::transfer {

// The bytes reserved by every export of the process that is still running.
struct ReservedExportBytes {
  std::mutex lock;  // held by the check-and-reserve only
  std::atomic<std::uint64_t> bytes{0};
};
ReservedExportBytes& process_reserved_export_bytes();

// One export's reserved space; shared by whoever still needs it. The rest is given back when
// the last holder drops it.
class ExportSpaceReservation {
 public:
  ExportSpaceReservation(ReservedExportBytes& counter, std::uint64_t amount) noexcept;
  ~ExportSpaceReservation();
  ExportSpaceReservation(const ExportSpaceReservation&) = delete;
  ExportSpaceReservation& operator=(const ExportSpaceReservation&) = delete;

  // Gives back min(n, remaining) without taking a lock.
  void release(std::uint64_t n) noexcept;
  std::uint64_t remaining() const noexcept { return remaining_.load(); }

 private:
  ReservedExportBytes& counter_;
  std::atomic<std::uint64_t> remaining_;
};

// Reserves `amount` bytes when the destination's volume has room for everything reserved so
// far, this amount and a 16 MiB margin (or its free space cannot be read). Otherwise
// ValidationError "not enough free space to build this export ({} MB needed, {} MB free). Free
// up space, or export a smaller selection.". `query` defaults to the volume's free space.
std::shared_ptr<ExportSpaceReservation> ensure_export_free_space(
    ReservedExportBytes& counter, const std::filesystem::path& destination, std::uint64_t amount,
    const storage::FreeSpaceQuery& query = storage::free_space_query);

// One data block to carry: a stored file (its plaintext is carried) and the number of
// plaintext bytes it must have.
struct StagedBlob {
  std::filesystem::path source_path;
  std::uint64_t length = 0;
};

// What was written for one staged block.
struct WrittenBlob {
  std::string sha256;  // 64 lower-case hex digits of the block's bytes
  std::uint64_t len = 0;
};

// "{name}.{kind}-tmp-{16 hex digits of 8 random bytes}" beside the destination; {name} is the
// destination's file name, or "export" when it has none or it is not valid UTF-8.
std::filesystem::path export_container_kind_label(const std::filesystem::path& destination,
                                                  std::string_view kind);

// Completes each document's originalBlob (and fileSize) and thumbnailBlob from the written
// block its index names. ValidationError "the export lost track of a document's data" for an
// index outside the written blocks.
void export_container_helper(const std::vector<records::DocPayload*>& documents,
                             const std::vector<WrittenBlob>& written);

// The manifest as compact JSON. ValidationError "this export carries too much drawing data to
// fit one file ({length} of a maximum 8388608 bytes of index). …" when it exceeds 8 MiB.
std::string encode_export_manifest(const records::Manifest& manifest);
std::string encode_export_manifest(const records::DeltaManifest& manifest);

// The whole export task; answers the published file's size (10 + manifest + region). The
// block indexes of the manifest's documents name positions in `staged`; everything else of
// the manifest is written as given, with payloadSha256 and the block references filled in.
// `keys` opens the stored files (none: their bytes are carried as they are). `reservation`
// may be null; otherwise the region's length is given back from it once the region is written.
std::uint64_t write_export_bundle(const ContainerSignature& signature, records::Manifest manifest,
                                  std::vector<StagedBlob> staged, const storage::FileKeySet* keys,
                                  const std::filesystem::path& destination,
                                  std::shared_ptr<ExportSpaceReservation> reservation);
std::uint64_t write_export_bundle(const ContainerSignature& signature,
                                  records::DeltaManifest manifest, std::vector<StagedBlob> staged,
                                  const storage::FileKeySet* keys,
                                  const std::filesystem::path& destination,
                                  std::shared_ptr<ExportSpaceReservation> reservation);

}  // namespace keldrin::transfer
