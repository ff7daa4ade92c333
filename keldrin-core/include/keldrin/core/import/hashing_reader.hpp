#pragma once
// A file reader that feeds every byte it hands out into a running SHA-256, so a store can
// compute a file's digest while the file streams through it and read it only once. It hashes
// the caller's buffer in place and adds no copy. One reader belongs to one task.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace keldrin::import {

class HashingReader {
 public:
  // Opens the file. Throws AppError::io("open file: <error>").
  explicit HashingReader(const std::filesystem::path& path);
  ~HashingReader();
  HashingReader(HashingReader&&) noexcept;
  HashingReader& operator=(HashingReader&&) noexcept;
  HashingReader(const HashingReader&) = delete;
  HashingReader& operator=(const HashingReader&) = delete;

  // Reads up to buffer.size() bytes; hashes exactly the bytes read and answers their count
  // (0 at the end). A failed read throws AppError::io("read file: <error>") and hashes nothing.
  std::size_t read(std::span<std::uint8_t> buffer);
  std::uint64_t bytes_read() const noexcept { return total_; }
  // The digest of everything read so far, as 64 lower-case hexadecimal characters.
  std::string finish_hex();

 private:
  int fd_ = -1;
  struct Digest;
  std::unique_ptr<Digest> digest_;
  std::uint64_t total_ = 0;
};

}  // namespace keldrin::import
