#pragma once
// SHA-256 of a byte range as 64 lower-case hexadecimal characters: the one form in which
// content digests are stored, compared and sent.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace keldrin::util {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 of `first` + ":" + `second`. The imports key a job on (patient id, content digest)
// so that a repeated upload finds the job it already made.
std::string sha256_hex_of_pair(std::string_view first, std::string_view second);

}  // namespace keldrin::util
