#include "keldrin/core/storage/backup_streamed_entry.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/streaming.hpp"

namespace keldrin::storage {
namespace {

std::string os_text(int error) { return platform::os_error_text(error); }

class PlainFileSource final : public StoredPlaintextSource {
 public:
  std::uint64_t plaintext_size(const std::filesystem::path& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw AppError::io("inspect file: " + os_text(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  void read_plaintext(const std::filesystem::path& path, const PlaintextSink& sink) const override {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw AppError::io("read file: " + os_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw AppError::io("inspect file: " + os_text(errno));
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    std::vector<std::uint8_t> piece(
        static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, kBackupChunkSize)));
    std::uint64_t done = 0;
    while (done < length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
      const ssize_t n = ::read(fd.get(), piece.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError::io("read payload: " + os_text(errno));
      if (n == 0) throw AppError::validation("the file is truncated mid-blob");
      try {
        sink(std::span<const std::uint8_t>(piece.data(), static_cast<std::size_t>(n)));
      } catch (const AppError& error) {
        throw AppError::io("write payload: " + error.message());
      }
      done += static_cast<std::uint64_t>(n);
    }
  }
};

// Gathers plaintext into pieces of kBackupChunkSize and seals each as it fills.
class BackupPieceWriter {
 public:
  BackupPieceWriter(BackupHashingWriter& writer, const BackupKey& key, std::uint64_t entry_index,
                    std::uint64_t declared_size)
      : writer_(writer), key_(key), entry_index_(entry_index), declared_size_(declared_size) {
    buffer_.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(declared_size, kBackupChunkSize)));
  }

  void write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const std::size_t room = kBackupChunkSize - buffer_.size();
      const std::size_t take = std::min(room, bytes.size());
      buffer_.insert(buffer_.end(), bytes.begin(),
                     bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      fed_ += take;
      if (buffer_.size() == kBackupChunkSize) flush_piece();
    }
  }

  // The last piece: what is buffered, or the one empty piece of an empty entry.
  void finish() {
    if (!buffer_.empty() || pieces_ == 0) flush_piece();
  }

  std::uint64_t fed() const noexcept { return fed_; }
  std::uint64_t sealed() const noexcept { return sealed_; }
  std::uint64_t stream_bytes() const noexcept { return stream_bytes_; }

 private:
  void flush_piece() {
    const auto ad = backup_chunk_associated_data(entry_index_, pieces_, declared_size_);
    const std::vector<std::uint8_t> record = seal(buffer_, key_, ad);
    stream_bytes_ += write_length_prefixed(writer_, record);
    sealed_ += buffer_.size();
    ++pieces_;
    buffer_.clear();
  }

  BackupHashingWriter& writer_;
  const BackupKey& key_;
  std::uint64_t entry_index_;
  std::uint64_t declared_size_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t pieces_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t sealed_ = 0;
  std::uint64_t stream_bytes_ = 0;
};

}  // namespace

KeyedStoreSource::KeyedStoreSource(const FileKeySet& keys) : keys_(keys) {}

std::uint64_t KeyedStoreSource::plaintext_size(const std::filesystem::path& path) const {
  return stored_plaintext_size(path, &keys_);
}

void KeyedStoreSource::read_plaintext(const std::filesystem::path& path,
                                      const PlaintextSink& sink) const {
  class Adapter final : public ByteSink {
   public:
    explicit Adapter(const PlaintextSink& sink) : sink_(sink) {}
    std::size_t write(std::span<const std::uint8_t> bytes) override {
      sink_(bytes);
      return bytes.size();
    }

   private:
    const PlaintextSink& sink_;
  } adapter(sink);
  copy_stored_plaintext(path, &keys_, adapter);
}

const StoredPlaintextSource& plain_file_source() {
  static const PlainFileSource source;
  return source;
}

std::uint64_t write_streamed_backup_entry(BackupHashingWriter& writer, const BackupKey& key,
                                          std::uint64_t entry_index,
                                          const StoredPlaintextSource& source,
                                          const std::filesystem::path& path,
                                          std::uint64_t declared_size) {
  writer.write_u64(kStreamedEntryMarker);
  std::uint8_t meta[12];
  for (int i = 0; i < 8; ++i) meta[i] = static_cast<std::uint8_t>(declared_size >> (8 * i));
  for (int i = 0; i < 4; ++i) meta[8 + i] = static_cast<std::uint8_t>(kBackupChunkSize >> (8 * i));
  const std::uint64_t meta_bytes =
      write_length_prefixed(writer, seal(meta, key, backup_meta_associated_data(entry_index)));

  BackupPieceWriter pieces(writer, key, entry_index, declared_size);
  bool grew = false;
  source.read_plaintext(path, [&](std::span<const std::uint8_t> bytes) {
    // A file that grows past its declared size: nothing more is sealed, and the entry fails
    // once the source is done.
    if (grew || pieces.fed() + bytes.size() > declared_size) {
      grew = true;
      return;
    }
    pieces.write(bytes);
  });
  if (grew || pieces.fed() != declared_size) throw AppError::io(std::string(kFileChangedSizeText));
  pieces.finish();
  if (pieces.sealed() != declared_size) throw AppError::io(std::string(kFileChangedSizeText));
  return 8 + meta_bytes + pieces.stream_bytes();
}

}  // namespace keldrin::storage
