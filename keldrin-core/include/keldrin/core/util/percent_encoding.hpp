#pragma once
// Percent-encoding of the file name that travels in the "x-kd-filename" header of a
// streamed upload: the client encodes, the host decodes. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace keldrin::util {

// Every byte outside RFC 3986's unreserved set (A-Z a-z 0-9 - . _ ~) becomes "%" and two
// upper-case hex digits: "Röntgen 1.jpg" gives "R%C3%B6ntgen%201.jpg".
std::string percent_encode_unreserved(std::string_view text);

// "%" and two hex digits (either case) become that byte; every other byte passes ("+" stays
// "+"). nullopt when a "%" is not followed by two hex digits or the result is not valid
// UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

}  // namespace keldrin::util
