#pragma once
// One streamed entry of a portable backup: the marker, the sealed meta blob and the
// plaintext re-sealed in 4 MiB pieces under the backup key, each piece bound to its entry
// index, its number and the entry's declared size. Where the plaintext comes from is a
// StoredPlaintextSource: the plain file as it is (the database snapshot, a vault without
// file keys) or the stored file decrypted through the vault's file keys.
//
// Single-threaded per backup stream; sources are safe to share between threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"

namespace keldrin::storage {

// Receives plaintext in order. Throws to stop the read.
using PlaintextSink = std::function<void(std::span<const std::uint8_t>)>;

class StoredPlaintextSource {
 public:
  virtual ~StoredPlaintextSource() = default;
  // Bytes of plaintext the file at `path` holds.
  virtual std::uint64_t plaintext_size(const std::filesystem::path& path) const = 0;
  // Hands the plaintext to `sink` piece by piece, never more than one piece in memory.
  virtual void read_plaintext(const std::filesystem::path& path,
                              const PlaintextSink& sink) const = 0;
};

// The file's own bytes. Size: its length ("inspect file: …"). Reading: IoError "read
// file: …", "inspect file: …", "read payload: …", "write payload: …" (the sink failed), and
// ValidationError "the file is truncated mid-blob" when it ends before its length.
const StoredPlaintextSource& plain_file_source();

// A stored file's plaintext through the vault's file keys: version 3 envelopes chunk by
// chunk, older envelopes whole, plain files as they are. The key set is borrowed and must
// outlive the source.
class KeyedStoreSource final : public StoredPlaintextSource {
 public:
  explicit KeyedStoreSource(const FileKeySet& keys);
  std::uint64_t plaintext_size(const std::filesystem::path& path) const override;
  void read_plaintext(const std::filesystem::path& path, const PlaintextSink& sink) const override;

 private:
  const FileKeySet& keys_;
};

inline constexpr std::string_view kFileChangedSizeText =
    "a file changed size while the backup was being written";

// Appends the streamed form of one entry (its name blob is the caller's) and answers the
// bytes appended: 8 + the meta blob + every piece blob. IoError kFileChangedSizeText when
// the plaintext delivered differs from `declared_size`.
std::uint64_t write_streamed_backup_entry(BackupHashingWriter& writer, const BackupKey& key,
                                          std::uint64_t entry_index,
                                          const StoredPlaintextSource& source,
                                          const std::filesystem::path& path,
                                          std::uint64_t declared_size);

}  // namespace keldrin::storage
