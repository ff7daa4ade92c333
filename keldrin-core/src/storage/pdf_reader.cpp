#include "keldrin/core/storage/pdf_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "keldrin/core/app_error.hpp"

namespace keldrin::storage {
namespace {

[[noreturn]] void refuse(std::string_view code) { throw AppError::validation(std::string(code)); }

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::uint8_t> read_exported_pdf(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) refuse(kPdfExportFailed);
  const Fd fd(raw);

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) refuse(kPdfExportFailed);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  if (size > max_bytes) refuse(kPdfExportTooLarge);

  // One byte over the limit is enough to know the file grew past it.
  const std::uint64_t bound =
      max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  std::uint8_t buffer[64 * 1024];
  while (bytes.size() < bound) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, bound - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, static_cast<std::size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      refuse(kPdfExportFailed);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (bytes.size() > max_bytes) refuse(kPdfExportTooLarge);
  return bytes;
}

}  // namespace keldrin::storage
