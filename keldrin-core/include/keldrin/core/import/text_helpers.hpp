#pragma once
// Fixed cleaning rules for names and labels that other parts of the system rely on: tokens of
// a person's name, safe stored and exported file names, screenshot layout file names, plain
// identifiers. Character by character over Unicode scalar values (broken UTF-8 sequences
// become U+FFFD). Pure; never fail; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::import {

// The pieces between separators (white space, ' ( ) , - . / and U+2019); adjacent separators
// give empty pieces, which callers skip.
std::vector<std::string> split_name_tokens(std::string_view text);
// " * / : < > ? \ | and controls (below U+0020, U+007F..U+009F) become one space each.
std::string blank_unsafe_name_chars(std::string_view text);
// The same nine characters and controls below U+0020 become "_"; U+007F..U+009F stay.
std::string underscore_unsafe_name_chars(std::string_view text);
// Removes ":" and controls (below U+0020, U+007F..U+009F).
std::string drop_colon_and_controls(std::string_view text);
// Keeps 0-9, A-Z, a-z only.
std::string keep_ascii_alphanumerics(std::string_view text);
// The same, stopping after n kept characters.
std::string keep_ascii_alphanumerics_prefix(std::string_view text, std::size_t n);

// Display texts of the single-instance lock error.
std::string instance_lock_held_text();
std::string instance_lock_io_text(std::string_view io_error);

}  // namespace keldrin::import
