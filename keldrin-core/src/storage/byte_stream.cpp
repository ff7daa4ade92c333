#include "keldrin/core/storage/byte_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/encoding.hpp"

namespace keldrin::storage {

void write_all(ByteSink& sink, std::span<const std::uint8_t> bytes, std::string_view prefix) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t n = 0;
    try {
      n = sink.write(bytes.subspan(done));
    } catch (const AppError& error) {
      throw AppError::io(std::string(prefix) + error.message());
    }
    if (n == 0) throw AppError::io(std::string(prefix) + "failed to write whole buffer");
    done += n;
  }
}

std::size_t read_full(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = source.read(out.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

FileSource::FileSource(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {
  if (fd_ < 0) throw platform::OsError(errno);
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw platform::OsError(errno);
  }
}

std::uint64_t FileSource::length() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) throw platform::OsError(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t SpanSource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::size_t LimitedSource::read(std::span<std::uint8_t> out) {
  if (left_ == 0 || out.empty()) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, out.size()));
  const std::size_t n = inner_.read(out.first(want));
  left_ -= n;
  return n;
}

FileSink::FileSink(const std::filesystem::path& path, Mode mode)
    : fd_(::open(path.c_str(),
                 O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::CreateNew ? O_EXCL : O_TRUNC),
                 0600)) {
  if (fd_ < 0) throw platform::OsError(errno);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t FileSink::write(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw platform::OsError(errno);
  }
}

void FileSink::flush_and_close() {
  if (::fsync(fd_) != 0) throw platform::OsError(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw platform::OsError(errno);
}

BufferedSink::BufferedSink(ByteSink& inner, std::size_t capacity)
    : inner_(inner), capacity_(capacity) {
  buffer_.reserve(capacity);
}

std::size_t BufferedSink::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() > capacity_) flush();
  if (bytes.size() >= capacity_) {
    write_all(inner_, bytes, "");
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  count_ += bytes.size();
  return bytes.size();
}

void BufferedSink::flush() {
  write_all(inner_, buffer_, "");
  buffer_.clear();
}

struct Sha256Sink::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Sink::Sha256Sink() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw AppError::crypto("SHA-256 digest failed");
  }
}

Sha256Sink::~Sha256Sink() = default;

std::size_t Sha256Sink::write(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
    throw AppError::crypto("SHA-256 digest failed");
  count_ += bytes.size();
  return bytes.size();
}

std::string Sha256Sink::finish_hex() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, digest.data(), &length) != 1)
    throw AppError::crypto("SHA-256 digest failed");
  return util::hex_lower(digest);
}

}  // namespace keldrin::storage
