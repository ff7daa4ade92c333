#include "keldrin/core/transfer/container.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/transfer/manifest_validation.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kDigestBuffer = 4'194'304;

std::uint32_t u32_le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

AppError io_error(std::string_view prefix, int errno_value) {
  return AppError::io(fmt::format("{}{}", prefix, platform::os_error_text(errno_value)));
}

// pread until `out` is full, the file ends or a read fails; answers the count, or -1 with
// errno set on a failure.
ssize_t pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool pread_exact(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  return pread_full(fd, out, offset) == static_cast<ssize_t>(out.size());
}

void seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    throw io_error("read export file: ", EINVAL);
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    throw io_error("read export file: ", errno);
  }
}

// The reader's detail stays out of the answer: it may quote the sender's bytes.
template <class ManifestT>
ManifestT read_manifest(std::span<const std::uint8_t> bytes) {
  try {
    return json::from_json_text<ManifestT>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    throw AppError::validation(std::string(kManifestInvalid));
  }
}

}  // namespace

std::array<std::uint8_t, 6> ContainerSignature::bytes() const noexcept {
  return {static_cast<std::uint8_t>(magic[0]),       static_cast<std::uint8_t>(magic[1]),
          static_cast<std::uint8_t>(magic[2]),       static_cast<std::uint8_t>(magic[3]),
          static_cast<std::uint8_t>(version & 0xff), static_cast<std::uint8_t>(version >> 8)};
}

ContainerIndex read_container_index(const ContainerSignature& signature,
                                    std::string_view missing_header, const fs::path& path) {
  ContainerIndex index;
  // Non-blocking, so a named pipe given as the path is refused instead of waiting for a writer;
  // regular files read the same either way.
  index.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!index.file) throw io_error("open export file: ", errno);
  const int fd = index.file.get();

  struct stat info {};
  if (::fstat(fd, &info) != 0) throw io_error("inspect export file: ", errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);

  std::array<std::uint8_t, kHeaderSize> header{};
  const std::array<std::uint8_t, 6> expected = signature.bytes();
  if (!pread_exact(fd, header, 0) || std::memcmp(header.data(), expected.data(), 6) != 0) {
    throw AppError::validation(std::string(missing_header));
  }

  const std::uint32_t manifest_length = u32_le(header.data() + 6);
  if (manifest_length == 0 || manifest_length > kMaxManifestLength) {
    throw AppError::validation(fmt::format("manifest length {} is out of range", manifest_length));
  }
  const std::uint64_t payload_offset = kHeaderSize + manifest_length;
  std::array<std::uint8_t, 4> field{};
  if (size < payload_offset + 4) {
    throw AppError::validation("the file is truncated after its manifest");
  }
  index.manifest.assign(manifest_length, 0);
  if (!pread_exact(fd, index.manifest, kHeaderSize) || !pread_exact(fd, field, payload_offset)) {
    throw AppError::validation("the file is truncated after its manifest");
  }

  const std::uint32_t count = u32_le(field.data());
  if (count > kMaxContainerBlocks) {
    throw AppError::validation(fmt::format("blob count {} is out of range", count));
  }
  index.blocks.reserve(count);
  std::uint64_t position = payload_offset + 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t data_offset = position + 4;
    if (size < data_offset || !pread_exact(fd, field, position)) {
      throw AppError::validation("the file is truncated mid-blob-header");
    }
    const std::uint64_t length = u32_le(field.data());
    if (length > std::numeric_limits<std::uint64_t>::max() - data_offset) {
      throw AppError::validation("blob length overflows the file");
    }
    const std::uint64_t end = data_offset + length;
    if (end > size) throw AppError::validation(std::string(kTruncatedMidBlob));
    index.blocks.push_back({data_offset, length});
    position = end;
  }
  if (position != size) {
    throw AppError::validation("the file has unexpected trailing data after its last file");
  }
  index.payload_offset = payload_offset;
  index.payload_length = size - payload_offset;
  return index;
}

ContainerIndex open_patient_export_file(const fs::path& path) {
  return read_container_index(kPatientFileSignature, kPatientFileHeaderMissing, path);
}

ContainerIndex open_delta_export_file(const fs::path& path) {
  return read_container_index(kDeltaFileSignature, kDeltaFileHeaderMissing, path);
}

std::string compute_payload_digest(ContainerIndex& container) {
  const int fd = container.file.get();
  seek_to(fd, container.payload_offset);
  storage::Sha256Sink digest;
  std::vector<std::uint8_t> buffer(kDigestBuffer);
  std::uint64_t remaining = container.payload_length;
  while (remaining > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error("read export file: ", errno);
    }
    if (n == 0) throw AppError::validation(std::string(kTruncatedMidBlob));
    digest.write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    remaining -= static_cast<std::uint64_t>(n);
  }
  return digest.finish_hex();
}

std::uint64_t seek_to_block(ContainerIndex& container, std::uint32_t n) {
  if (n >= container.blocks.size()) {
    throw AppError::validation(fmt::format("the file references a missing data block (#{})", n));
  }
  const BlockSpan& block = container.blocks[n];
  seek_to(container.file.get(), block.offset);
  return block.length;
}

std::vector<std::uint8_t> read_block_into_memory(ContainerIndex& container, std::uint32_t n,
                                                 std::uint64_t limit) {
  const std::uint64_t length = seek_to_block(container, n);
  if (length > limit) {
    throw AppError::validation("a file inside the bundle is too large to process in memory");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(container.file.get(), bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw AppError::validation(std::string(kTruncatedMidBlob));
    got += static_cast<std::size_t>(r);
  }
  return bytes;
}

std::string digest_block(ContainerIndex& container, std::uint32_t n) {
  BlockReader reader(container, n);
  storage::Sha256Sink digest;
  storage::hash_exact_payload(reader, digest, reader.length());
  return digest.finish_hex();
}

BlockReader::BlockReader(ContainerIndex& container, std::uint32_t n)
    : fd_(container.file.get()), length_(seek_to_block(container, n)), left_(length_) {}

std::size_t BlockReader::read(std::span<std::uint8_t> out) {
  if (left_ == 0 || out.empty()) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw platform::OsError(errno);
    left_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

records::Manifest import_manifest_invalid(std::span<const std::uint8_t> manifest_bytes) {
  return read_manifest<records::Manifest>(manifest_bytes);
}

records::DeltaManifest parse_delta_manifest(std::span<const std::uint8_t> manifest_bytes) {
  return read_manifest<records::DeltaManifest>(manifest_bytes);
}

OpenedPatientFile open_patient_file(const fs::path& path) {
  ContainerIndex container = open_patient_export_file(path);
  records::Manifest manifest = import_manifest_invalid(container.manifest);
  std::string digest = compute_payload_digest(container);
  validate_transfer_manifest(manifest, digest, container);
  return {std::move(container), std::move(manifest), std::move(digest)};
}

OpenedDeltaFile open_delta_file(const fs::path& path) {
  ContainerIndex container = open_delta_export_file(path);
  records::DeltaManifest manifest = parse_delta_manifest(container.manifest);
  std::string digest = compute_payload_digest(container);
  validate_delta_manifest(manifest, digest, container);
  return {std::move(container), std::move(manifest), std::move(digest)};
}

}  // namespace keldrin::transfer
