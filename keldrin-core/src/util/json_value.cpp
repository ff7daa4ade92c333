#include "keldrin/core/util/json_value.hpp"

#include <charconv>
#include <cmath>

#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/json_writer.hpp"

namespace keldrin::json {
namespace {

// The power of ten of a JSON number's first significant digit ("123.4" → 2, "0.05" → -2,
// "1e400" → 400), saturating; only asked about numbers that are not zero.
std::int64_t leading_digit_exponent(std::string_view lexeme) {
  std::size_t i = lexeme.starts_with('-') ? 1 : 0;
  std::int64_t magnitude = 0;
  bool found = false;
  for (; i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9'; ++i) {
    if (!found && lexeme[i] != '0') {
      found = true;
      magnitude = 0;
    } else if (found) {
      ++magnitude;
    }
  }
  if (i < lexeme.size() && lexeme[i] == '.') {
    ++i;
    std::int64_t position = 0;
    for (; i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9'; ++i) {
      --position;
      if (!found && lexeme[i] != '0') {
        found = true;
        magnitude = position;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < lexeme.size() && (lexeme[i] == 'e' || lexeme[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < lexeme.size() && (lexeme[i] == '+' || lexeme[i] == '-')) minus = lexeme[i++] == '-';
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    for (; i < lexeme.size() && lexeme[i] >= '0' && lexeme[i] <= '9'; ++i) {
      if (exponent < kCap) exponent = exponent * 10 + (lexeme[i] - '0');
    }
    if (minus) exponent = -exponent;
  }
  return magnitude + exponent;
}

std::string with_position(const std::string& message, Position where) {
  if (!where.known()) return message;
  return message + " at line " + std::to_string(where.line) + " column " +
         std::to_string(where.column);
}

// Nesting limit: deeper documents are refused rather than risking the stack.
constexpr int kMaxDepth = 128;

}  // namespace

ReadError::ReadError(std::string bare_message, Position where)
    : AppError(ErrorKind::ValidationError, with_position(bare_message, where)),
      bare_(std::move(bare_message)),
      where_(where) {}

void fail(std::string message, Position where) { throw ReadError(std::move(message), where); }

Value Value::boolean(bool b) {
  Value v;
  v.type_ = Type::Bool;
  v.bool_ = b;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type_ = Type::String;
  v.str_ = std::move(s);
  return v;
}
Value Value::unsigned_number(std::uint64_t u) {
  Value v;
  v.type_ = Type::Number;
  v.number_kind_ = NumberKind::Unsigned;
  v.u_ = u;
  return v;
}
Value Value::signed_number(std::int64_t i) {
  if (i >= 0) return unsigned_number(static_cast<std::uint64_t>(i));
  Value v;
  v.type_ = Type::Number;
  v.number_kind_ = NumberKind::Signed;
  v.i_ = i;
  return v;
}
Value Value::float_number(double d) {
  Value v;
  v.type_ = Type::Number;
  v.number_kind_ = NumberKind::Float;
  v.d_ = d;
  return v;
}
Value Value::array() { return array(std::vector<Value>()); }
Value Value::array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::Array;
  v.items_ = std::move(items);
  return v;
}
Value Value::object() { return object(std::vector<Member>()); }

Value Value::object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::Object;
  v.members_ = std::move(members);
  return v;
}

double Value::as_double() const noexcept {
  switch (number_kind_) {
    case NumberKind::Unsigned:
      return static_cast<double>(u_);
    case NumberKind::Signed:
      return static_cast<double>(i_);
    case NumberKind::Float:
      return d_;
  }
  return 0;
}

const Value* Value::find(std::string_view key) const noexcept {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value parse_document() {
    skip_blanks();
    Value v = parse_value(0);
    skip_blanks();
    if (pos_ < text_.size()) error_here("trailing characters");
    return v;
  }

 private:
  Position position_of(std::size_t index) const {
    // Recomputed from the line start; errors are rare, values are many.
    Position p;
    p.line = line_;
    p.column = static_cast<std::uint32_t>(index - line_start_ + 1);
    return p;
  }
  Position here() const { return position_of(pos_); }
  Position last() const { return position_of(pos_ == 0 ? 0 : pos_ - 1); }

  [[noreturn]] void error_here(const std::string& message) { fail(message, here()); }
  [[noreturn]] void error_eof(const std::string& message) {
    fail(message, text_.empty() ? Position{1, 0} : last());
  }

  void skip_blanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  Value parse_value(int depth) {
    if (pos_ >= text_.size()) error_eof("EOF while parsing a value");
    char c = text_[pos_];
    switch (c) {
      case '{':
        return parse_object(depth);
      case '[':
        return parse_array(depth);
      case '"': {
        Value v = Value::string(parse_string());
        v.position = last();
        return v;
      }
      case 't':
        return parse_literal("true", Value::boolean(true));
      case 'f':
        return parse_literal("false", Value::boolean(false));
      case 'n':
        return parse_literal("null", Value::null());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        error_here("expected value");
    }
  }

  Value parse_literal(std::string_view word, Value v) {
    for (char expected : word) {
      if (pos_ >= text_.size()) error_eof("EOF while parsing a value");
      if (text_[pos_] != expected) error_here("expected ident");
      ++pos_;
    }
    v.position = last();
    return v;
  }

  Value parse_number() {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= text_.size()) error_eof("EOF while parsing a value");
    if (text_[pos_] == '0') {
      ++pos_;
      if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        error_here("invalid number");
      }
    } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    } else {
      error_here("invalid number");
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= text_.size()) error_eof("EOF while parsing a value");
      if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) error_here("invalid number");
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size()) error_eof("EOF while parsing a value");
      if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) error_here("invalid number");
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    }
    std::string_view lexeme = text_.substr(start, pos_ - start);
    Value v;
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), i);
        if (ec == std::errc() && p == lexeme.data() + lexeme.size()) {
          v = Value::signed_number(i);
          v.position = last();
          return v;
        }
      } else {
        std::uint64_t u = 0;
        auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), u);
        if (ec == std::errc() && p == lexeme.data() + lexeme.size()) {
          v = Value::unsigned_number(u);
          v.position = last();
          return v;
        }
      }
    }
    // Integers beyond 64 bits read as floating point, like any number with a fraction.
    // from_chars, not strtod: the desktop runs under the user's locale, and under a German
    // one strtod would stop at the "." of "1.5".
    double d = 0;
    auto [p, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too small to hold reads as zero (as it always has); too large is refused.
      if (leading_digit_exponent(lexeme) > 0) fail("number out of range", last());
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != lexeme.data() + lexeme.size() || !std::isfinite(d)) {
      fail("number out of range", last());
    }
    v = Value::float_number(d);
    v.position = last();
    return v;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t parse_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) error_eof("EOF while parsing a string");
      char c = text_[pos_];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        error_here("invalid escape");
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  // Copies one UTF-8 sequence starting at pos_, refusing malformed bytes.
  void copy_utf8(std::string& out) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || pos_ + len > text_.size()) error_here("invalid unicode code point");
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
      unsigned char cc = static_cast<unsigned char>(text_[pos_ + i]);
      if ((cc >> 6) != 0x2) error_here("invalid unicode code point");
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      error_here("invalid unicode code point");
    }
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) error_eof("EOF while parsing a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        error_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        copy_utf8(out);
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) error_eof("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = parse_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", last());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              fail("unexpected end of hex escape", last());
            }
            pos_ += 2;
            std::uint32_t low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", last());
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape", last());
      }
    }
  }

  Value parse_array(int depth) {
    if (depth >= kMaxDepth) error_here("recursion limit exceeded");
    Value v = Value::array();
    v.position = here();
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      v.end_position = here();
      ++pos_;
      return v;
    }
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size()) error_eof("EOF while parsing a list");
      v.items_.push_back(parse_value(depth + 1));
      skip_blanks();
      if (pos_ >= text_.size()) error_eof("EOF while parsing a list");
      char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == ']') error_here("trailing comma");
        continue;
      }
      if (c == ']') {
        v.end_position = here();
        ++pos_;
        return v;
      }
      error_here("expected `,` or `]`");
    }
  }

  Value parse_object(int depth) {
    if (depth >= kMaxDepth) error_here("recursion limit exceeded");
    Value v = Value::object();
    v.position = here();
    ++pos_;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      v.end_position = here();
      ++pos_;
      return v;
    }
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size()) error_eof("EOF while parsing an object");
      if (text_[pos_] != '"') error_here("key must be a string");
      Member m;
      m.key = parse_string();
      m.key_position = last();
      skip_blanks();
      if (pos_ >= text_.size()) error_eof("EOF while parsing an object");
      if (text_[pos_] != ':') error_here("expected `:`");
      ++pos_;
      skip_blanks();
      m.value = parse_value(depth + 1);
      v.members_.push_back(std::move(m));
      skip_blanks();
      if (pos_ >= text_.size()) error_eof("EOF while parsing an object");
      char c = text_[pos_];
      if (c == ',') {
        ++pos_;
        skip_blanks();
        if (pos_ < text_.size() && text_[pos_] == '}') error_here("trailing comma");
        continue;
      }
      if (c == '}') {
        v.end_position = here();
        ++pos_;
        return v;
      }
      error_here("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

Value parse(std::string_view text) { return Parser(text).parse_document(); }

std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Type::Number:
      switch (v.number_kind()) {
        case NumberKind::Unsigned:
          return "integer `" + std::to_string(v.as_unsigned()) + "`";
        case NumberKind::Signed:
          return "integer `" + std::to_string(v.as_signed()) + "`";
        case NumberKind::Float:
          return "floating point `" + format_double(v.as_double()) + "`";
      }
      break;
    case Type::String: {
      std::string out = "string \"";
      for (char c : v.as_string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

void fail_invalid_type(const Value& found, std::string_view expected) {
  fail("invalid type: " + describe_found(found) + ", expected " + std::string(expected),
       found.position);
}

void fail_invalid_value(const Value& found, std::string_view expected) {
  fail("invalid value: " + describe_found(found) + ", expected " + std::string(expected),
       found.position);
}

void fail_duplicate_field(const Member& member) {
  fail("duplicate field `" + member.key + "`", member.key_position);
}

void fail_unknown_variant(std::string_view text, Position where,
                          std::span<const std::string_view> names) {
  fail("unknown variant `" + std::string(text) + "`, " +
           one_of(std::vector<std::string_view>(names.begin(), names.end()), "variant"),
       where);
}

void fail_not_one_key_object(const Value& found) {
  fail("expected an object with exactly one key naming the variant", found.position);
}

std::string one_of(const std::vector<std::string_view>& names, std::string_view what) {
  auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0:
      return "there are no " + std::string(what) + "s";
    case 1:
      return "expected " + tick(names[0]);
    case 2:
      return "expected " + tick(names[0]) + " or " + tick(names[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
      }
      return out;
    }
  }
}

}  // namespace keldrin::json
