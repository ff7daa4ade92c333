#include "keldrin/core/util/file_helpers.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::util {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string_view strip_weak(std::string_view text) {
  while (text.substr(0, 2) == "W/") text.remove_prefix(2);
  return text;
}

}  // namespace

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return to_lower_full(extension);
}

std::filesystem::path patient_previews_dir(const std::filesystem::path& data_dir,
                                           std::string_view patient_id) {
  return data_dir / "patients" / std::filesystem::path(std::string(patient_id)) / "previews";
}

std::string stored_file_stem(std::string_view stored_filename) {
  const std::string stem = std::filesystem::path(std::string(stored_filename)).stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return "unknown";
  return stem;
}

void remove_document_preview(const std::filesystem::path& data_dir, std::string_view patient_id,
                             std::string_view stored_filename) noexcept {
  try {
    const auto path = patient_previews_dir(data_dir, patient_id) /
                      (stored_file_stem(stored_filename) + "_preview.jpg");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      static const auto logger = get_logger("keldrin_core::storage::preview");
      // The path stays out of the log: it holds the patient id and the stored name.
      logger->warn("preview: could not remove the preview of a document errno={}", error);
    }
  } catch (const std::exception&) {
    // Logging itself failed; the stale preview is replaced by the next regeneration.
  }
}

std::filesystem::path template_edit_dir(const std::filesystem::path& base, std::string_view name) {
  return base / ".template-edit" / std::filesystem::path(std::string(name));
}

std::optional<std::string> stored_file_etag(const std::filesystem::path& path,
                                            std::string_view name) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (info.st_mtim.tv_sec < 0) return std::nullopt;
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
      static_cast<unsigned>(info.st_mtim.tv_nsec);
  std::string hex;
  unsigned __int128 rest = nanos;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(rest & 0xf)]);
    rest >>= 4;
  } while (rest != 0);
  return fmt::format("\"{}-{}-{:x}\"", name, hex, static_cast<std::uint64_t>(info.st_size));
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  const std::string_view tag = strip_weak(trim(etag));
  std::size_t start = 0;
  for (;;) {
    const auto comma = if_none_match.find(',', start);
    const std::string_view entry = trim(if_none_match.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (entry == "*") return true;
    if (strip_weak(entry) == tag) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string_view error_kind_label(ErrorKind kind) noexcept {
  static constexpr std::array<std::string_view, kErrorKindCount> kLabels = {
      "not_found",
      "validation",
      "database",
      "io",
      "conflict",
      "authentication",
      "mfa_required",
      "authorization",
      "cryptography",
      "contract_mismatch",
      "execution_blocked",
      "session_expired",
      "secondary_password_required",
      "outcome_unknown"};
  return kLabels[static_cast<std::size_t>(kind)];
}

void check_model_viewer_input_size(std::uint64_t size, std::uint64_t limit) {
  if (size > limit) throw AppError::validation("model_viewer_input_too_large");
}

}  // namespace keldrin::util
