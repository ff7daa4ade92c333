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
//
// One reader, three modes, chosen by who wrote the text:
//  - Exact: a record the system stored itself. Only whitespace may follow the value.
//  - Host: a request body a client sent. Only the first value is read (what follows it is
//    never looked at), the arrays and objects of a skipped value spend the budget too, every
//    enumeration also reads {"name": null}, and a failure inside the record names its place
//    ("positions[2].rotation: invalid type: …").
//  - Client: an answer the host sent. Only whitespace may follow, skipped values cost no
//    budget, and every enumeration also reads {"name": null}.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/json_value.hpp"

namespace keldrin::json {

enum class ReadMode : std::uint8_t { Exact, Host, Client };

class Reader {
 public:
  // check_utf8: every text value and key read (not skipped) must be valid UTF-8; input a
  // caller already holds as checked text may leave it off.
  explicit Reader(std::string_view input, bool check_utf8 = true);
  // Bytes from the network: every text read is checked as UTF-8.
  Reader(std::string_view input, ReadMode mode);

  ReadMode mode() const noexcept { return mode_; }
  // The wire modes read every enumeration's one-key object form and refuse other values of
  // an enumeration as "expected value".
  bool wire() const noexcept { return mode_ != ReadMode::Exact; }

  // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte
  // without taking it, or -1 at the end of the input.
  int peek();
  std::size_t consumed() const noexcept { return pos_; }
  Position position_consumed() const noexcept;
  Position position_peeked() const noexcept;

  // A record's own failures (ReadFailure::Data) ...
  [[noreturn]] void fail_consumed(std::string message) const;
  [[noreturn]] void fail_peeked(std::string message) const;
  // ... and failures of the text (ReadFailure::Syntax).
  [[noreturn]] void fail_syntax_consumed(std::string message) const;
  [[noreturn]] void fail_syntax_peeked(std::string message) const;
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

  // The one-key object form of an enumeration's value, {"name": null}: open_unit_object takes
  // the brace and stops at the name's string (the caller reads it); close_unit_object takes
  // the rest, up to and with the closing brace.
  void open_unit_object();
  void close_unit_object(std::string_view name);

  // Steps over one well-formed value of any kind, by syntax alone.
  void skip_value();
  // One value as a document tree. keep_repeated_keys keeps every member as written (for
  // readers that refuse repeated keys themselves); otherwise the last value of a key wins.
  Value read_tree(bool keep_repeated_keys);

  // After the value: only whitespace may follow, else "trailing characters".
  void finish();

  // The place being read, kept in Host mode only ("positions[2].rotation"; empty at the top
  // and in the other modes). A reader steps in before it reads a member's or element's value
  // and back out after it; a failure leaves the path where it was raised, so the entry point
  // can name the place. step_into_* return the mark that step_out takes.
  std::size_t step_into_key(std::string_view key);
  std::size_t step_into_index(std::size_t index);
  void step_out(std::size_t mark) noexcept {
    if (track_path_) path_.resize(mark);
  }
  const std::string& path() const noexcept { return path_; }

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
  ReadMode mode_ = ReadMode::Exact;
  bool track_path_ = false;
  std::string path_;
  bool escaped_ = false;  // the last string held escapes (its text is in scratch_)
  std::size_t string_start_ = 0;
  std::size_t string_end_ = 0;
  std::string scratch_;
};

// A whole input of text that must be UTF-8: "stream did not contain valid UTF-8" otherwise.
void check_utf8_input(std::string_view text);

}  // namespace keldrin::json
