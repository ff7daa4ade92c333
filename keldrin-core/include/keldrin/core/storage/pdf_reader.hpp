#pragma once
// Loading the PDF that the office converter wrote for a generated document, bounded by a
// byte limit so that a runaway or still-growing file can neither exhaust memory nor keep
// the read going. Blocking; keeps no state; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace keldrin::storage {

// Every refusal is a ValidationError carrying one of these bare codes, which the web view
// turns into its own wording. The system's error is dropped: it would carry the path.
inline constexpr std::string_view kPdfExportFailed = "PDF_EXPORT_FAILED";
inline constexpr std::string_view kPdfExportTooLarge = "PDF_EXPORT_TOO_LARGE";

// The limit the PDF export reads with: 100 MiB, far above any generated letter or report.
inline constexpr std::uint64_t kExportedPdfMaxBytes = 104'857'600;

// The file's bytes, at most `max_bytes` of them (a size equal to the limit is accepted).
// A file whose size is over the limit is refused before any byte is read; one that grows
// past it while being read is refused after reading at most max_bytes + 1 bytes
// (kPdfExportTooLarge). Any failure to open, size or read the file is kPdfExportFailed.
// The answer may be shorter than the size first seen, and may be empty.
std::vector<std::uint8_t> read_exported_pdf(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

}  // namespace keldrin::storage
