#pragma once
// A 32-byte secret key (database, audit-log or file-store key). The bytes are wiped when the
// value goes away so that copies do not linger in freed memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace keldrin::db {

class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  Key32() = default;
  explicit Key32(std::span<const std::uint8_t, kSize> bytes);
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32();

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }

  // Constant-time comparison.
  bool operator==(const Key32& other) const noexcept;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace keldrin::db
