#include "keldrin/core/import/hashing_reader.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::import {

struct HashingReader::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

HashingReader::HashingReader(const std::filesystem::path& path)
    : digest_(std::make_unique<Digest>()) {
  if (digest_->ctx == nullptr || EVP_DigestInit_ex(digest_->ctx, EVP_sha256(), nullptr) != 1)
    throw AppError::crypto("the SHA-256 digest could not be started");
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw AppError::io("open file: " + platform::os_error_text(errno));
}

HashingReader::~HashingReader() {
  if (fd_ >= 0) ::close(fd_);
}

HashingReader::HashingReader(HashingReader&& o) noexcept
    : fd_(o.fd_), digest_(std::move(o.digest_)), total_(o.total_) {
  o.fd_ = -1;
}

HashingReader& HashingReader::operator=(HashingReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
    digest_ = std::move(o.digest_);
    total_ = o.total_;
  }
  return *this;
}

std::size_t HashingReader::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw AppError::io("read file: " + platform::os_error_text(errno));
  if (n > 0) {
    EVP_DigestUpdate(digest_->ctx, buffer.data(), static_cast<std::size_t>(n));
    total_ += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::size_t>(n);
}

std::string HashingReader::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // Finish a copy, so reading may go on and a later call covers the later bytes too.
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, digest_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy, md, &len) != 1) {
    EVP_MD_CTX_free(copy);
    throw AppError::crypto("the SHA-256 digest could not be finished");
  }
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += kHex[md[i] >> 4], out += kHex[md[i] & 15];
  return out;
}

}  // namespace keldrin::import
