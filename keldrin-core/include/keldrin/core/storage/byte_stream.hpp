#pragma once
// The byte sources and sinks that the file store's streamed operations read from and write
// into: files, memory, digests, and the caller's own (a response body, a backup stream).
// One object belongs to one operation at a time; none is shared between threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/sha256.hpp"

namespace keldrin::storage {

// A reader. read() answers how many bytes it placed (0 only at the end of the source) and
// repeats reads the system reports as interrupted itself; a failure throws an AppError
// whose message is the failure's own text (no path).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

// A writer. write() answers how many bytes it accepted; 0 means it accepts no more (the
// callers then fail with "failed to write whole buffer"). A failure throws an AppError
// whose message is the failure's own text.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::size_t write(std::span<const std::uint8_t> bytes) = 0;
};

// Writes every byte, continuing partial writes. A sink that accepts nothing throws
// IoError "<prefix>failed to write whole buffer"; a sink's failure becomes IoError
// "<prefix><its message>".
void write_all(ByteSink& sink, std::span<const std::uint8_t> bytes, std::string_view prefix);

// Fills `out` from the source until it is full or the source ends; answers the count.
std::size_t read_full(ByteSource& source, std::span<std::uint8_t> out);

// A file opened read-only (never following nothing special: an ordinary open). Throws
// OsError when it cannot be opened.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::size_t read(std::span<std::uint8_t> out) override;
  // The file's length from the open handle (throws OsError).
  std::uint64_t length() const;

 private:
  int fd_;
};

// A source over memory; `position` advances as bytes are taken.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::span<std::uint8_t> out) override;
  std::size_t position() const noexcept { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A source that answers at most `limit` bytes of another (the bytes of one blob inside a
// container).
class LimitedSource final : public ByteSource {
 public:
  LimitedSource(ByteSource& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  ByteSource& inner_;
  std::uint64_t left_;
};

// Appends everything to a vector.
class VectorSink final : public ByteSink {
 public:
  std::size_t write(std::span<const std::uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::vector<std::uint8_t> data;
};

// A file created for writing (mode 0600). Throws OsError when it cannot be created.
class FileSink final : public ByteSink {
 public:
  enum class Mode { CreateNew, CreateOrTruncate };
  FileSink(const std::filesystem::path& path, Mode mode);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  std::size_t write(std::span<const std::uint8_t> bytes) override;
  // fsync, then close; throws OsError.
  void flush_and_close();

 private:
  int fd_;
};

// A write buffer of `capacity` bytes in front of another sink, for copies that write pieces of
// any size: small writes are gathered, a write that does not fit flushes first, and a piece
// of a whole buffer or more goes straight through. flush() hands on what is gathered (the
// inner sink's failure as IoError with its own text); nothing is flushed on destruction.
class BufferedSink final : public ByteSink {
 public:
  explicit BufferedSink(ByteSink& inner, std::size_t capacity = 8192);
  std::size_t write(std::span<const std::uint8_t> bytes) override;
  void flush();
  std::uint64_t count() const noexcept { return count_; }

 private:
  ByteSink& inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t capacity_;
  std::uint64_t count_ = 0;
};

// SHA-256 over everything written, with the byte count (the "hashing counter").
class Sha256Sink final : public ByteSink {
 public:
  Sha256Sink();
  ~Sha256Sink() override;
  Sha256Sink(const Sha256Sink&) = delete;
  Sha256Sink& operator=(const Sha256Sink&) = delete;
  std::size_t write(std::span<const std::uint8_t> bytes) override;
  std::uint64_t count() const noexcept { return count_; }
  // 64 lower-case hexadecimal digits; ends the digest (call once).
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t count_ = 0;
};

// SHA-256 of a buffer as 64 lower-case hexadecimal digits: the one digest text of the core.
using util::sha256_hex;

}  // namespace keldrin::storage
