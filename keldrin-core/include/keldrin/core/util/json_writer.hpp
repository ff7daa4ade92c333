#pragma once
// Writes JSON text in the system's one form: compact (no blanks) or pretty (two-space
// indent), strings escaped as the stored records expect, numbers in the shortest form
// that reads back to the same double, always with a fraction part or an exponent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::json {

class Value;

// Shortest round-trip text of a finite double with ".0" where it would look integral
// ("1.0", "0.1", "1e21", "1.5e-7"). Callers write null for non-finite values.
std::string format_double(double d);
// The same for an f32: the shortest text that reads back to the same float (0.1f → "0.1").
std::string format_float(float f);
void append_escaped_string(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void number(double d);     // non-finite values are written as null
  void number_f32(float f);  // likewise, in the float's own shortest form
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  // Copies a parsed value (numbers keep their kind).
  void value(const Value& v);

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  // One entry per open container: how many elements it has so far.
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
};

}  // namespace keldrin::json
