#include "keldrin/core/storage/pdf_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"

namespace keldrin::storage {
namespace {

[[noreturn]] void refuse(std::string_view code) { throw AppError::validation(std::string(code)); }

}  // namespace

std::vector<std::uint8_t> read_exported_pdf(const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
  // Not platform::read_file: the printer may hand over a pipe or a device, which that refuses.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) refuse(kPdfExportFailed);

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
    std::size_t got = 0;
    try {
      got = platform::read_up_to(fd.get(), std::span(buffer, static_cast<std::size_t>(want)));
    } catch (const platform::OsError&) {
      refuse(kPdfExportFailed);
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (got < want) break;  // the end of the file
  }
  if (bytes.size() > max_bytes) refuse(kPdfExportTooLarge);
  return bytes;
}

}  // namespace keldrin::storage
