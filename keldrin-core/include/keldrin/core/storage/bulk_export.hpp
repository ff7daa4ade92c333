#pragma once
// The plaintext export of one stored document into a folder the user chose: decrypted into a
// hidden temporary file beside the destination, checked for its exact length, flushed, and
// only then moved to its final name, never replacing a file that is already there. Blocking;
// each call has its own temporary file, so several documents may be exported at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

// ".<file name or "document">.export-tmp-<uuid v4>" in the destination's folder.
std::filesystem::path export_temp_path(const std::filesystem::path& destination);

// Errors: ValidationError (the drive's per-file limit; "a document changed while it was being
// exported"); IoError "write export file: …", "publish export file: …" (an existing
// destination included); the copy's own errors. No file is left behind on failure.
// `file_system` overrides the destination volume's file-system name (tests of FAT limits).
void export_stored_document_file(
    const std::filesystem::path& source, const FileKeySet* keys,
    const std::filesystem::path& destination, std::uint64_t expected_size,
    const std::optional<std::optional<std::string>>& file_system = std::nullopt);

// Deletes a failed export's temporary file; a failure other than "missing" is logged.
void remove_failed_export_temp(const std::filesystem::path& path);

}  // namespace keldrin::storage
