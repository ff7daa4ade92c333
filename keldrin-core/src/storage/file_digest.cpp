#include "keldrin/core/storage/file_digest.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/encoding.hpp"

namespace keldrin::storage {
namespace {

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

[[noreturn]] void throw_digest_failure() { throw AppError::crypto("SHA-256 digest failed"); }

}  // namespace

std::string sha256_hex_of_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) throw platform::OsError(errno);

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw_digest_failure();

  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t remaining = kTemplateDigestReadLimit;
  while (remaining > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    const std::size_t got = platform::read_up_to(fd.get(), std::span(buffer.data(), want));
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), got) != 1) throw_digest_failure();
    remaining -= static_cast<std::uint64_t>(got);
    if (got < want) break;  // the end of the file
  }

  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw_digest_failure();
  }
  return util::hex_lower(digest);
}

}  // namespace keldrin::storage
