#pragma once
// Cryptographically secure random bytes, from the operating system's generator through
// OpenSSL. Safe on any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace keldrin::util {

// Throws AppError::crypto when the generator fails (it never returns predictable bytes).
void fill_random(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace keldrin::util
