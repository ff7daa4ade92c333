#pragma once
// UUID text: generation of version 4 ids and the lenient reader of the four standard forms.
// Ids are stored and compared in the canonical form: 36 characters, lower-case,
// hyphenated 8-4-4-4-12.

#include <optional>
#include <string>
#include <string_view>

namespace keldrin::util {

// A new random (version 4, RFC 4122 variant) id in canonical form.
std::string new_uuid_v4();

// Outcome of reading an id: the canonical text, or the reader's description of the fault
// (callers put it after their own prefix, e.g. "Invalid UUID: ").
struct UuidParse {
  std::string canonical;  // empty on failure
  std::string error;      // empty on success

  bool ok() const noexcept { return error.empty(); }
  explicit operator bool() const noexcept { return ok(); }
};

// Accepts 32 hex digits; the hyphenated 8-4-4-4-12 form; the hyphenated form in braces;
// the hyphenated form after "urn:uuid:". Hex digits of either case. Fault descriptions:
//   "invalid character: expected an optional prefix of `urn:uuid:` followed by
//    [0-9a-fA-F-], found `z` at 3"                (position counted from 1)
//   "invalid length: expected length 32 for simple format, found 4"
//   "invalid group count: expected 5, found 3"
//   "invalid group length in group 1: expected 4, found 5"   (groups counted from 0)
//   "non-UTF8 input"
UuidParse parse_uuid(std::string_view text);

// parse_uuid's canonical text, or nullopt.
std::optional<std::string> canonical_uuid(std::string_view text);

// True exactly for the canonical form (any version, nil included). Guards paths built from
// ids that came from outside.
bool is_canonical_uuid(std::string_view text) noexcept;

}  // namespace keldrin::util
