#pragma once
// The pull reader under every stored-record reader: it walks the input once, byte by byte,
// and hands out the values a record declares as they come, so that the first fault in the
// text is the one reported, with the line and column where it stands. Values a record does
// not declare are stepped over by their syntax alone: no tree is built for them, their texts
// are not decoded and their nesting costs nothing, so a huge or deeply nested entry a reader
// does not want costs a scan and no memory.
//
// Positions: an error carries the number of bytes consumed when it was raised; an error about
// a byte that was looked at but not taken (punctuation, trailing input, the end of the input)
// also counts that byte. The line is one more than the line feeds before that point, the
// column the bytes after the last of them.
//
// Open typed containers (records, lists, maps, the object form of an enumeration and every
// container of a document tree) spend one unit of a budget of 128 while they are open;
// opening one with a single unit left fails with "recursion limit exceeded".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/json_value.hpp"

namespace keldrin::json {

class Reader {
 public:
  // check_utf8: every text value and key read (not skipped) must be valid UTF-8; input a
  // caller already holds as checked text may leave it off.
  explicit Reader(std::string_view input, bool check_utf8 = true);

  // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte
  // without taking it, or -1 at the end of the input.
  int peek();
  std::size_t consumed() const noexcept { return pos_; }
  Position position_consumed() const noexcept;
  Position position_peeked() const noexcept;

  [[noreturn]] void fail_consumed(std::string message) const;
  [[noreturn]] void fail_peeked(std::string message) const;
  // Fails as the next value must: "EOF while parsing a value" at the end of the input, else
  // "expected value" for a byte that cannot start one.
  [[noreturn]] void fail_no_value();
  // "invalid type: <what the next value is>, expected <expected>": a scalar is read first
  // (and reported just after it), a list or object is reported just before it.
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  // Scalars, called with the reader at their first byte (after peek()).
  bool read_bool();
  void read_null();
  // The text of a string value; the view lasts until the next read.
  std::string_view read_string();
  // A number as a document-tree scalar (unsigned, signed or floating kind).
  Value read_number();

  // Containers. enter() takes the opening bracket and spends a budget unit; leave() gives it
  // back.
  void enter();
  void leave() noexcept { ++budget_; }
  // Element and member steps: true while another element or key follows. `first` starts
  // true and is cleared by the call.
  bool next_element(bool& first);
  bool next_key(bool& first);
  // After a key: the colon.
  void read_colon();
  // Closes a list or object whose end the caller expects: takes the bracket, or fails with
  // "trailing characters" (another element) / "trailing comma".
  void end_array();
  void end_object();

  // Steps over one well-formed value of any kind, by syntax alone.
  void skip_value();
  // One value as a document tree. keep_repeated_keys keeps every member as written (for
  // readers that refuse repeated keys themselves); otherwise the last value of a key wins.
  Value read_tree(bool keep_repeated_keys);

  // After the value: only whitespace may follow, else "trailing characters".
  void finish();

 private:
  void skip_ws() noexcept;
  void literal(std::string_view word);
  void scan_string(bool decode);
  std::uint32_t hex4();
  void scan_number(bool& is_float);
  Value tree(bool keep_repeated_keys);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  int budget_ = 128;
  bool check_utf8_;
  bool escaped_ = false;  // the last string held escapes (its text is in scratch_)
  std::size_t string_start_ = 0;
  std::size_t string_end_ = 0;
  std::string scratch_;
};

// A whole input of text that must be UTF-8: "stream did not contain valid UTF-8" otherwise.
void check_utf8_input(std::string_view text);

}  // namespace keldrin::json
