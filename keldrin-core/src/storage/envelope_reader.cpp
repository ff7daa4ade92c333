#include "keldrin/core/storage/envelope_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "storage/gcm_cipher.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kStoredTag = kEnvelopeTagSize;

[[noreturn]] void corrupt() { throw AppError::crypto(std::string(kDecryptionFailed)); }

AppError read_file_error(int errno_value) {
  return AppError::io(
      fmt::format("read file {}: {}", util::Redacted{}, platform::os_error_text(errno_value)));
}

// Reads exactly n bytes at `offset`; an early end of file is a truncated envelope.
void read_exact_or_corrupt(int fd, std::uint8_t* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw read_file_error(errno);
    }
    if (r == 0) corrupt();
    got += static_cast<std::size_t>(r);
  }
}

EnvelopeHeader read_envelope_header(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw read_file_error(errno);
  const std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
  if (length < kChunkedHeaderSize) corrupt();
  std::array<std::uint8_t, kChunkedHeaderSize> head{};
  read_exact_or_corrupt(fd, head.data(), head.size(), 0);
  if (detect_envelope_version_in(head) != kChunkedEnvelopeVersion) corrupt();
  EnvelopeHeader header;
  header.chunk_size = detail::get_u32_le(head.data() + 6);
  if (header.chunk_size < kMinChunkSize || header.chunk_size > kMaxChunkSize) corrupt();
  header.body_length = length - kChunkedHeaderSize;
  if (header.body_length < kStoredTag) corrupt();
  std::copy(head.begin() + 10, head.end(), header.nonce_prefix.begin());
  return header;
}

}  // namespace

EnvelopeReaderBase::EnvelopeReaderBase(const fs::path& path, const FileKeySet& keys,
                                       std::string context)
    : context_(std::move(context)), previous_(keys.previous) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) throw read_file_error(errno);
  try {
    header_ = read_envelope_header(fd_);
    const std::size_t stored = static_cast<std::size_t>(header_.chunk_size) + kStoredTag;
    buffer_.assign(static_cast<std::size_t>(std::min<std::uint64_t>(header_.body_length, stored)),
                   0);
    cipher_ = std::make_unique<detail::GcmCipher>(keys.current.bytes(),
                                                  detail::GcmCipher::Direction::Decrypt);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

EnvelopeReaderBase::EnvelopeReaderBase(EnvelopeReaderBase&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      context_(std::move(other.context_)),
      header_(other.header_),
      cipher_(std::move(other.cipher_)),
      previous_(std::move(other.previous_)),
      buffer_(std::move(other.buffer_)),
      decryptions_(other.decryptions_) {}

EnvelopeReaderBase& EnvelopeReaderBase::operator=(EnvelopeReaderBase&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    context_ = std::move(other.context_);
    header_ = other.header_;
    cipher_ = std::move(other.cipher_);
    previous_ = std::move(other.previous_);
    buffer_ = std::move(other.buffer_);
    decryptions_ = other.decryptions_;
  }
  return *this;
}

EnvelopeReaderBase::~EnvelopeReaderBase() {
  if (fd_ >= 0) ::close(fd_);
}

std::span<std::uint8_t> EnvelopeReaderBase::read_and_open(std::uint64_t offset, std::size_t n,
                                                          std::uint64_t index, bool final,
                                                          std::uint64_t total,
                                                          bool fallback_allowed) {
  if (n <= 15 || index >= kMaxChunkCount) corrupt();
  read_exact_or_corrupt(fd_, buffer_.data(), n, offset);
  const std::vector<std::uint8_t> aad =
      build_chunk_header(header_.chunk_size, final, total, context_);
  std::array<std::uint8_t, 12> nonce{};
  detail::chunk_nonce(header_.nonce_prefix, static_cast<std::uint32_t>(index), final, nonce);
  const std::size_t text = n - kStoredTag;
  std::array<std::uint8_t, 16> tag{};
  std::memcpy(tag.data(), buffer_.data() + text, 16);
  const std::span<std::uint8_t> data(buffer_.data(), text);

  const bool may_fall_back = fallback_allowed && previous_.has_value();
  // The in-place decryption spoils the buffer when the tag does not match: keep the
  // ciphertext for the second key.
  std::vector<std::uint8_t> copy;
  if (may_fall_back) copy.assign(data.begin(), data.end());
  ++decryptions_;
  if (cipher_->open(nonce, aad, data, tag)) return data;
  if (!may_fall_back) corrupt();
  std::memcpy(data.data(), copy.data(), copy.size());
  auto fallback = std::make_unique<detail::GcmCipher>(previous_->bytes(),
                                                      detail::GcmCipher::Direction::Decrypt);
  ++decryptions_;
  if (!fallback->open(nonce, aad, data, tag)) corrupt();
  cipher_ = std::move(fallback);
  return data;
}

SequentialEnvelopeReader::SequentialEnvelopeReader(const fs::path& path, const FileKeySet& keys,
                                                   std::string context)
    : EnvelopeReaderBase(path, keys, std::move(context)), remaining_(header_.body_length) {}

std::optional<std::span<const std::uint8_t>> SequentialEnvelopeReader::next() {
  if (finished_) return std::nullopt;
  const std::uint64_t stored = static_cast<std::uint64_t>(header_.chunk_size) + kStoredTag;
  const std::size_t n = static_cast<std::size_t>(std::min(remaining_, stored));
  const bool final = remaining_ <= stored;
  const std::uint64_t offset = kChunkedHeaderSize + (header_.body_length - remaining_);
  if (n <= 15) corrupt();
  const std::span<std::uint8_t> plain = read_and_open(
      offset, n, counter_, final, plaintext_so_far_ + (n - kStoredTag), counter_ == 0);
  if (!final) {
    plaintext_so_far_ += n - kStoredTag;
    remaining_ -= n;
    if (counter_ == UINT32_MAX) corrupt();
    ++counter_;
  } else {
    if (n == kStoredTag && counter_ != 0) corrupt();
    plaintext_so_far_ += n - kStoredTag;
    remaining_ = 0;
    finished_ = true;
  }
  return std::span<const std::uint8_t>(plain);
}

RandomAccessEnvelopeReader::RandomAccessEnvelopeReader(const fs::path& path, const FileKeySet& keys,
                                                       std::string context)
    : EnvelopeReaderBase(path, keys, std::move(context)) {
  const std::uint64_t stored = static_cast<std::uint64_t>(header_.chunk_size) + kStoredTag;
  chunk_count_ = (header_.body_length + stored - 1) / stored;
  if (chunk_count_ == 0 || chunk_count_ > kMaxChunkCount) corrupt();
  const std::uint64_t last = header_.body_length - (chunk_count_ - 1) * stored;
  if (last < kStoredTag) corrupt();
  plaintext_length_ = header_.body_length - kStoredTag * chunk_count_;
}

std::span<const std::uint8_t> RandomAccessEnvelopeReader::read_chunk(std::uint64_t index) {
  if (index >= chunk_count_) corrupt();
  const bool final = index + 1 == chunk_count_;
  if (final && final_cache_) return *final_cache_;
  const std::uint64_t stored = static_cast<std::uint64_t>(header_.chunk_size) + kStoredTag;
  const std::size_t n =
      static_cast<std::size_t>(std::min(header_.body_length - index * stored, stored));
  const std::uint64_t total = index * header_.chunk_size + (n - kStoredTag);
  const std::span<std::uint8_t> plain =
      read_and_open(kChunkedHeaderSize + index * stored, n, index, final, total, !key_settled_);
  key_settled_ = true;
  if (!final) return plain;
  if (index != 0 && n == kStoredTag) corrupt();
  final_cache_.emplace(plain.begin(), plain.end());
  return *final_cache_;
}

std::vector<std::uint8_t> read_file_head(const fs::path& path, std::size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw AppError::io("read file: " + platform::os_error_text(errno));
  std::vector<std::uint8_t> head(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, head.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw AppError::io("read file: " + platform::os_error_text(error));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

std::uint16_t detect_envelope_version(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw platform::OsError(errno);
  std::array<std::uint8_t, kEnvelopePrefixSize> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t r = ::read(fd, head.data() + got, head.size() - got);
    if (r < 0) {
      const int error = errno;
      ::close(fd);
      throw platform::OsError(error);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return detect_envelope_version_in(std::span<const std::uint8_t>(head.data(), got));
}

bool is_chunked_envelope_file(const fs::path& path) noexcept {
  try {
    return detect_envelope_version(path) == kChunkedEnvelopeVersion;
  } catch (...) {
    return false;
  }
}

std::vector<std::uint8_t> read_stored_file(const fs::path& path, const FileKeySet* keys) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw read_file_error(errno);
  std::vector<std::uint8_t> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<std::uint8_t, 65536> piece{};
  for (;;) {
    const ssize_t r = ::read(fd, piece.data(), piece.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw read_file_error(error);
    }
    if (r == 0) break;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + r);
  }
  ::close(fd);
  return decode_stored_bytes(std::move(bytes), keys, path);
}

std::uint64_t read_stored_range(const fs::path& path, const FileKeySet* keys, std::uint64_t first,
                                std::uint64_t last, std::vector<std::uint8_t>& out,
                                std::uint64_t* chunks_decrypted) {
  const auto unsatisfiable = [] {
    return AppError::validation("the requested range is not satisfiable");
  };
  if (keys != nullptr && detect_envelope_version_in(read_file_head(path, kEnvelopePrefixSize)) ==
                             kChunkedEnvelopeVersion) {
    RandomAccessEnvelopeReader reader(path, *keys, clinic_relative_path(path));
    reader.verify_final_chunk();
    const std::uint64_t length = reader.plaintext_length();
    if (first > last || last >= length) {
      if (chunks_decrypted) *chunks_decrypted = reader.decryptions();
      throw unsatisfiable();
    }
    const std::uint64_t chunk = reader.chunk_size();
    for (std::uint64_t i = first / chunk; i <= last / chunk; ++i) {
      const std::span<const std::uint8_t> plain = reader.read_chunk(i);
      const std::uint64_t base = i * chunk;
      const std::uint64_t from = first > base ? first - base : 0;
      const std::uint64_t to = std::min<std::uint64_t>(last - base, plain.size() - 1);
      out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(from),
                 plain.begin() + static_cast<std::ptrdiff_t>(to + 1));
    }
    if (chunks_decrypted) *chunks_decrypted = reader.decryptions();
    return length;
  }
  const std::vector<std::uint8_t> plain = read_stored_file(path, keys);
  if (chunks_decrypted) *chunks_decrypted = 0;
  if (first > last || last >= plain.size()) throw unsatisfiable();
  out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(first),
             plain.begin() + static_cast<std::ptrdiff_t>(last + 1));
  return plain.size();
}

std::uint64_t decrypt_stored_file_to(const fs::path& path, const FileKeySet& keys, ByteSink& sink) {
  SequentialEnvelopeReader reader(path, keys, clinic_relative_path(path));
  std::uint64_t written = 0;
  while (auto chunk = reader.next()) {
    write_all(sink, *chunk, "write decrypted stream: ");
    written += chunk->size();
  }
  return written;
}

}  // namespace keldrin::storage
