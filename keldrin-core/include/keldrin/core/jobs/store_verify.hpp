#pragma once
// Reading a just-stored file back before an import counts it as stored: the plaintext the
// store gives back (decrypted with the vault's file keys when it has them) must hash to the
// digest the staged bytes had. A file that fails is deleted, so no document ever points at a
// stored file whose content differs from what the practice handed in.
// No state; blocking file work, any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::jobs {

enum class StoreVerifyFailure {
  VerifyReadFailed,  // the stored file could not be read back (or did not decrypt)
  HashMismatch,      // it read back, with another digest
  CleanupFailed,     // one of the two above, and the stored file could not be deleted
};

struct StoreVerifyError {
  StoreVerifyFailure kind = StoreVerifyFailure::HashMismatch;
  // What the store's read said (VerifyReadFailed, and CleanupFailed after one).
  std::optional<AppError> read_error;
  // CleanupFailed: IoError "delete failed stored file: <error text>".
  std::optional<AppError> cleanup_error;
  // CleanupFailed: the failure that asked for the deletion.
  StoreVerifyFailure cause = StoreVerifyFailure::HashMismatch;

  // A short sentence for a job's last error: never a path or a name.
  std::string reason() const;
};

// nullopt when the stored file's plaintext hashes to `expected_sha256` (64 lower-case hex
// digits, compared exactly: an upper-case text never matches). Otherwise the stored file is
// deleted and the failure answered. `keys` null: the file is hashed as it lies on the disk.
std::optional<StoreVerifyError> verify_stored_file(const std::filesystem::path& stored_path,
                                                   std::string_view expected_sha256,
                                                   const storage::FileKeySet* keys);

// Deletes the stored file of a failed verification (a file already gone is fine) and answers
// the same error, or CleanupFailed around it when the deletion fails (logged at error).
StoreVerifyError discard_failed_store(const std::filesystem::path& stored_path,
                                      StoreVerifyError error);

}  // namespace keldrin::jobs
