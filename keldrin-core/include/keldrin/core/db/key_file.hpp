#pragma once
// The sealed key files of the data folder: secure/db-key.bin (SQLCipher key of
// db/keldrin.db), secure/audit-key.bin (HMAC key of the audit hash-chains) and
// secure/file-key.bin (file-store key, owned by the file store).
//
// A key file is the sealed blob of 33 bytes: format version 1, then the 32-byte key, sealed
// to the current user under the file's label. A key that exists is never replaced: a file
// that is present but cannot be read or unsealed is an error, never a reason to make a new
// key, because a new key would make the encrypted database or the audit chain unreadable for
// good. Creation stages the blob under a name of its own (O_EXCL, random suffix) and
// publishes it with a move that never replaces, so threads or processes racing on one data
// folder all end with the key the published file holds.
//
// All functions block (file I/O); they hold no state and are safe on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::db {

// Sealing labels. Fixed for good: blobs sealed under them exist on disk.
inline constexpr std::string_view DB_KEY_LABEL = "keldrin-db-key-v1";
inline constexpr std::string_view AUDIT_KEY_LABEL = "keldrin-audit-key-v1";
inline constexpr std::string_view FILE_KEY_LABEL = "keldrin-file-key-v1";

// Byte 0 of every sealed key plaintext.
inline constexpr std::uint8_t KEY_FILE_FORMAT_VERSION = 1;

enum class DatabaseFileState {
  Absent,        // no db/keldrin.db
  Plaintext,     // starts with "SQLite format 3" and a zero byte
  NotPlaintext,  // at least 16 bytes of anything else (in practice SQLCipher)
};

std::filesystem::path db_key_path(const std::filesystem::path& data_folder);
std::filesystem::path audit_key_path(const std::filesystem::path& data_folder);
std::filesystem::path vault_database_path(const std::filesystem::path& data_folder);

// Asks the encrypted file store whether the data folder already holds encrypted files;
// throws its CryptoError when it does (or cannot tell). The file store provides it
// (ensure_no_encrypted_files); db_key_file calls it before it creates a key.
using EncryptedFilesCheck = std::function<void(const std::filesystem::path& data_folder)>;

// State of db/keldrin.db in the data folder. Throws IoError.
DatabaseFileState database_file_state(const std::filesystem::path& data_folder);

// The 32-byte key of a db-key.bin blob. Throws CryptoError.
Key32 open_db_key_blob(std::span<const std::uint8_t> blob);

// The database key: read from secure/db-key.bin, or created there when the file is absent,
// the database is absent or still plaintext, and ensure_no_encrypted_files passes.
// Throws IoError or CryptoError; never replaces an existing file.
Key32 db_key_file(const std::filesystem::path& data_folder,
                  const EncryptedFilesCheck& ensure_no_encrypted_files);

// The database key when secure/db-key.bin exists, else nullopt. Never creates anything.
std::optional<Key32> load_db_key(const std::filesystem::path& data_folder);

// The audit-log key when secure/audit-key.bin exists, else nullopt. Never creates anything.
std::optional<Key32> load_audit_key(const std::filesystem::path& data_folder);

// The audit-log key, created once (same staging and no-replace publish as the database key)
// when secure/audit-key.bin is absent. Called by the desktop program's set-up.
Key32 audit_key_file(const std::filesystem::path& data_folder);

// The file-store key of secure/file-key.bin, created there (same staging and no-replace
// publish) only when the file is absent and `ensure_no_encrypted_files` passes: a new key
// over files sealed under a lost one would leave them unreadable for good. Throws IoError or
// CryptoError; never replaces an existing file.
Key32 file_key_file(const std::filesystem::path& data_folder,
                    const EncryptedFilesCheck& ensure_no_encrypted_files);

// SQLCipher's raw-key text: "x'<64 lowercase hex digits>'" in double quotes, 69 characters.
// The value of the key pragma and of "ATTACH DATABASE ? AS encrypted KEY ". Secret: never
// log it or put it in a message.
std::string raw_key_literal(const Key32& key);

}  // namespace keldrin::db
