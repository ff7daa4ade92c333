#pragma once
// Whether a data folder already holds encrypted stored files: the at-rest marker
// `secure/files-at-rest.version` and the envelopes themselves. Its main use is the guard that
// runs before a new file or database key is created: a new key over existing encrypted files
// would leave every document unreadable for good, so doubt always refuses.
// Reads only; blocking; keeps nothing between calls; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace keldrin::storage {

// The marker value that records a completed at-rest migration (every stored file sealed).
inline constexpr std::uint32_t kAtRestMigrationComplete = 2;

// The marker's number; nullopt when there is no marker or its text is not a number (logged).
// Throws IoError (the stop text) when the marker exists but cannot be read.
std::optional<std::uint32_t> read_at_rest_marker(const std::filesystem::path& data_folder);

struct AtRestEvidence {
  enum class Kind { Found, None, Undetermined };
  Kind kind = Kind::None;
  std::string text;  // the reason (Found) or the first failure (Undetermined)
};

AtRestEvidence at_rest_evidence(const std::filesystem::path& data_folder);
// Depth first; links to folders are not followed; stops at the first envelope.
AtRestEvidence scan_for_enveloped_files(const std::filesystem::path& folder);

// Nothing when a new key may be created; CryptoError otherwise.
void guard_missing_file_key(const std::filesystem::path& data_folder);

// The check db::db_key_file runs before it creates a database key (its EncryptedFilesCheck):
// refuses with guard_missing_file_key's CryptoError when the folder holds, or may hold,
// encrypted files.
void ensure_no_encrypted_files(const std::filesystem::path& data_folder);

}  // namespace keldrin::storage
