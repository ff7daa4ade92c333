#include "keldrin/core/util/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "keldrin/core/util/json_value.hpp"

namespace keldrin::json {

namespace {

// Lays out the shortest scientific digits of a finite, non-zero number ("-1.5e-07") like the
// common round-trip printers: plain decimals for moderate magnitudes, an exponent otherwise.
std::string layout_shortest(std::string_view sci) {
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // position of the decimal point after the first digit
  if (kk >= n && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class F>
std::string format_shortest(F value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest digits that read back to the same value of this width.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_shortest(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

}  // namespace

std::string format_double(double d) { return format_shortest(d); }
std::string format_float(float f) { return format_shortest(f); }

void append_escaped_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(counts_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
}

void Writer::end_object() {
  bool had_members = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && had_members) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
}

void Writer::end_array() {
  bool had_items = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  append_escaped_string(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped_string(out_, s);
}

void Writer::number(double d) {
  if (!std::isfinite(d)) {
    null();
    return;
  }
  before_value();
  out_ += format_double(d);
}

void Writer::number_f32(float f) {
  if (!std::isfinite(f)) {
    null();
    return;
  }
  before_value();
  out_ += format_float(f);
}

void Writer::integer(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
}

void Writer::unsigned_integer(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      null();
      break;
    case Type::Bool:
      boolean(v.as_bool());
      break;
    case Type::String:
      string(v.as_string());
      break;
    case Type::Number:
      switch (v.number_kind()) {
        case NumberKind::Unsigned:
          unsigned_integer(v.as_unsigned());
          break;
        case NumberKind::Signed:
          integer(v.as_signed());
          break;
        case NumberKind::Float:
          number(v.as_double());
          break;
      }
      break;
    case Type::Array:
      begin_array();
      for (const Value& item : v.items()) value(item);
      end_array();
      break;
    case Type::Object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

}  // namespace keldrin::json
