#include "keldrin/core/util/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "keldrin/core/util/json_codec.hpp"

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

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether any of eight bytes is a quote, a backslash or a control byte: the bytes that end
// a run of plain string content. Exact for "any", which is all the caller asks.
bool ends_plain_run(std::uint64_t v) {
  const auto zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t quote = zero_byte(v ^ (kOnes * '"'));
  const std::uint64_t backslash = zero_byte(v ^ (kOnes * '\\'));
  const std::uint64_t control = (v - kOnes * 0x20) & ~v & kHighs;
  return (quote | backslash | control) != 0;
}

// The first byte from `pos` on that may end a run of plain string content (or, near the end,
// a position from which the caller's byte loop finds it).
std::size_t plain_run_end(std::string_view in, std::size_t pos) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (pos + 16 <= in.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + pos));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0)
      return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos + 8 <= in.size() && !ends_plain_run(load8(in.data() + pos))) pos += 8;
  return pos;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= s.size() && (load8(s.data() + i) & kHighs) == 0) i += 8;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

Reader::Reader(std::string_view input, bool check_utf8) : in_(input), check_utf8_(check_utf8) {}

Reader::Reader(std::string_view input, ReadMode mode)
    : in_(input), check_utf8_(true), mode_(mode), track_path_(mode == ReadMode::Host) {}

std::size_t Reader::step_into_key(std::string_view key) {
  const std::size_t mark = path_.size();
  if (track_path_) {
    if (!path_.empty()) path_ += '.';
    path_ += key;
  }
  return mark;
}

std::size_t Reader::step_into_index(std::size_t index) {
  const std::size_t mark = path_.size();
  if (track_path_) {
    path_ += '[';
    path_ += std::to_string(index);
    path_ += ']';
  }
  return mark;
}

void Reader::skip_ws() noexcept {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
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

int Reader::peek() {
  skip_ws();
  return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
}

Position Reader::position_consumed() const noexcept {
  return {line_, static_cast<std::uint32_t>(pos_ - line_start_)};
}

Position Reader::position_peeked() const noexcept {
  const std::size_t p = std::min(pos_ + 1, in_.size());
  return {line_, static_cast<std::uint32_t>(p - line_start_)};
}

void Reader::fail_consumed(std::string message) const {
  fail(std::move(message), position_consumed());
}
void Reader::fail_peeked(std::string message) const { fail(std::move(message), position_peeked()); }
void Reader::fail_syntax_consumed(std::string message) const {
  fail_syntax(std::move(message), position_consumed());
}
void Reader::fail_syntax_peeked(std::string message) const {
  fail_syntax(std::move(message), position_peeked());
}

void Reader::fail_no_value() {
  if (peek() < 0) fail_syntax_peeked("EOF while parsing a value");
  fail_syntax_peeked("expected value");
}

void Reader::fail_invalid_type(std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  const int c = peek();
  switch (c) {
    case -1:
      fail_syntax_peeked("EOF while parsing a value");
    case '[':
      fail_consumed("invalid type: sequence" + tail);
    case '{':
      fail_consumed("invalid type: map" + tail);
    case '"': {
      const std::string text = quoted_literal(read_string());
      fail_consumed("invalid type: string " + text + tail);
    }
    case 't':
    case 'f': {
      const bool b = read_bool();
      fail_consumed(std::string("invalid type: boolean `") + (b ? "true" : "false") + "`" + tail);
    }
    case 'n':
      read_null();
      fail_consumed("invalid type: null" + tail);
    default:
      if (c == '-' || is_digit(c)) {
        const Value v = read_number();
        fail_consumed("invalid type: " + describe_found(v) + tail);
      }
      fail_syntax_peeked("expected value");
  }
}

void Reader::literal(std::string_view word) {
  for (const char expected : word) {
    if (pos_ >= in_.size()) fail_syntax_consumed("EOF while parsing a value");
    if (in_[pos_] != expected) fail_syntax_peeked("expected ident");
    ++pos_;
  }
}

bool Reader::read_bool() {
  if (peek() == 't') {
    literal("true");
    return true;
  }
  literal("false");
  return false;
}

void Reader::read_null() {
  peek();
  literal("null");
}

std::uint32_t Reader::hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= in_.size()) fail_syntax_consumed("EOF while parsing a string");
    const int digit = hex_digit(in_[pos_]);
    if (digit < 0) fail_syntax_peeked("invalid escape");
    value = value * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return value;
}

// Reads a string from its opening quote. decode: its text is wanted (escapes decoded into
// scratch_, surrogates paired, UTF-8 checked); otherwise only its syntax is checked.
void Reader::scan_string(bool decode) {
  ++pos_;  // opening quote
  escaped_ = false;
  string_start_ = pos_;
  std::size_t run = pos_;  // start of the plain bytes not yet copied into scratch_
  while (true) {
    // Plain bytes are taken in one sweep, eight at a time while none of them can end the run;
    // only quotes, backslashes and control bytes stop it.
    pos_ = plain_run_end(in_, pos_);
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) fail_syntax_consumed("EOF while parsing a string");
    const char c = in_[pos_];
    if (c == '"') {
      if (escaped_ && decode) scratch_.append(in_.substr(run, pos_ - run));
      string_end_ = pos_;
      ++pos_;
      break;
    }
    if (c != '\\')
      fail_syntax_peeked("control character (\\u0000-\\u001F) found while parsing a string");
    if (decode) {
      if (!escaped_) scratch_.clear();
      scratch_.append(in_.substr(run, pos_ - run));
    }
    escaped_ = true;
    ++pos_;
    if (pos_ >= in_.size()) fail_syntax_consumed("EOF while parsing a string");
    const char e = in_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (decode) {
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            fail_syntax_consumed("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
              fail_syntax_consumed("unexpected end of hex escape");
            }
            pos_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
              fail_syntax_consumed("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(scratch_, cp);
        }
        break;
      }
      default:
        fail_syntax_consumed("invalid escape");
    }
    if (plain != 0 && decode) scratch_ += plain;
    run = pos_;
  }
  if (decode && check_utf8_) {
    const std::string_view text = escaped_ ? std::string_view(scratch_)
                                           : in_.substr(string_start_, string_end_ - string_start_);
    if (!valid_utf8(text)) fail_syntax_consumed("invalid unicode code point");
  }
}

std::string_view Reader::read_string() {
  peek();
  scan_string(true);
  if (escaped_) return scratch_;
  return in_.substr(string_start_, string_end_ - string_start_);
}

void Reader::scan_number(bool& is_float) {
  if (in_[pos_] == '-') ++pos_;
  if (pos_ >= in_.size()) fail_syntax_consumed("EOF while parsing a value");
  if (in_[pos_] == '0') {
    ++pos_;
    if (pos_ < in_.size() && is_digit(in_[pos_])) fail_syntax_peeked("invalid number");
  } else if (is_digit(in_[pos_])) {
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  } else {
    fail_syntax_peeked("invalid number");
  }
  is_float = false;
  if (pos_ < in_.size() && in_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= in_.size()) fail_syntax_consumed("EOF while parsing a value");
    if (!is_digit(in_[pos_])) fail_syntax_peeked("invalid number");
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size()) fail_syntax_consumed("EOF while parsing a value");
    if (!is_digit(in_[pos_])) fail_syntax_peeked("invalid number");
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
  }
}

Value Reader::read_number() {
  peek();
  const std::size_t start = pos_;
  bool is_float = false;
  scan_number(is_float);
  const std::string_view lexeme = in_.substr(start, pos_ - start);
  const bool negative = lexeme.front() == '-';
  const char* first = lexeme.data();
  const char* last = lexeme.data() + lexeme.size();
  if (!is_float) {
    if (negative) {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(first, last, i);
      // -0 is no integer: it keeps its sign as a floating value.
      if (ec == std::errc() && p == last && i != 0) return Value::signed_number(i);
    } else {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(first, last, u);
      if (ec == std::errc() && p == last) return Value::unsigned_number(u);
    }
  }
  // Integers beyond 64 bits read as floating point, like any number with a fraction.
  // from_chars, not strtod: the desktop runs under the user's locale, and under a German one
  // strtod would stop at the "." of "1.5".
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero; too large is refused.
    if (leading_digit_exponent(lexeme) > 0) fail_syntax_consumed("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || p != last || !std::isfinite(d)) {
    fail_syntax_consumed("number out of range");
  }
  return Value::float_number(d);
}

void Reader::enter() {
  peek();
  if (budget_ <= 1) fail_syntax_peeked("recursion limit exceeded");
  --budget_;
  ++pos_;
}

bool Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == ']') fail_syntax_peeked("trailing comma");
      if (c < 0) fail_syntax_peeked("EOF while parsing a value");
      return true;
    }
    if (c < 0) fail_syntax_peeked("EOF while parsing a list");
    fail_syntax_peeked("expected `,` or `]`");
  }
  if (c < 0) fail_syntax_peeked("EOF while parsing a list");
  first = false;
  return true;
}

bool Reader::next_key(bool& first) {
  int c = peek();
  if (c == '}') return false;
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
    } else if (c < 0) {
      fail_syntax_peeked("EOF while parsing an object");
    } else {
      fail_syntax_peeked("expected `,` or `}`");
    }
  } else if (c < 0) {
    fail_syntax_peeked("EOF while parsing an object");
  }
  first = false;
  if (c == '"') return true;
  if (c == '}') fail_syntax_peeked("trailing comma");
  if (c < 0) fail_syntax_peeked("EOF while parsing a value");
  fail_syntax_peeked("key must be a string");
}

void Reader::read_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c < 0) fail_syntax_peeked("EOF while parsing an object");
  fail_syntax_peeked("expected `:`");
}

void Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return;
  }
  if (c == ',') {
    ++pos_;
    c = peek();
    if (c == ']') fail_syntax_peeked("trailing comma");
    fail_syntax_peeked("trailing characters");
  }
  if (c < 0) fail_syntax_peeked("EOF while parsing a list");
  fail_syntax_peeked("trailing characters");
}

void Reader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return;
  }
  if (c == ',') fail_syntax_peeked("trailing comma");
  if (c < 0) fail_syntax_peeked("EOF while parsing an object");
  fail_syntax_peeked("trailing characters");
}

void Reader::open_unit_object() {
  enter();
  if (peek() != '"') fail_invalid_type("variant identifier");
}

void Reader::close_unit_object(std::string_view name) {
  read_colon();
  const std::size_t mark = step_into_key(name);
  if (peek() != 'n') fail_invalid_type("unit");
  read_null();
  step_out(mark);
  // One member only: anything but the closing brace is no value of the enumeration.
  const int end = peek();
  if (end != '}') fail_syntax_consumed(end < 0 ? "EOF while parsing an object" : "expected value");
  ++pos_;
  leave();
}

void Reader::skip_value() {
  // Iterative, with one byte per open container: a skipped value may nest to any depth,
  // except in Host mode, where its containers count against the budget like read ones (a
  // request's depth is bounded whatever the record does with it).
  std::vector<char> open;
  const bool counted = mode_ == ReadMode::Host;
  const auto open_one = [&] {
    if (counted && budget_ - static_cast<int>(open.size()) <= 1) {
      fail_syntax_peeked("recursion limit exceeded");
    }
  };
  while (true) {
    // One value starts here.
    const int c = peek();
    bool closed_at_once = false;
    switch (c) {
      case -1:
        fail_syntax_peeked("EOF while parsing a value");
      case '"':
        scan_string(false);
        break;
      case 't':
        literal("true");
        break;
      case 'f':
        literal("false");
        break;
      case 'n':
        literal("null");
        break;
      case '[': {
        open_one();
        ++pos_;
        const int next = peek();
        if (next == ']') {
          ++pos_;
          closed_at_once = true;
          break;
        }
        if (next < 0) fail_syntax_peeked("EOF while parsing a list");
        open.push_back('[');
        continue;
      }
      case '{': {
        open_one();
        ++pos_;
        const int next = peek();
        if (next == '}') {
          ++pos_;
          closed_at_once = true;
          break;
        }
        if (next < 0) fail_syntax_peeked("EOF while parsing an object");
        if (next != '"') fail_syntax_peeked("key must be a string");
        scan_string(false);
        read_colon();
        open.push_back('{');
        continue;
      }
      default: {
        if (c != '-' && !is_digit(c)) fail_syntax_peeked("expected value");
        bool is_float = false;
        scan_number(is_float);
        break;
      }
    }
    (void)closed_at_once;
    // After a value: close what ends here, or step to the next element or member.
    bool more = false;
    while (!open.empty() && !more) {
      int next = peek();
      if (open.back() == '[') {
        if (next == ']') {
          ++pos_;
          open.pop_back();
        } else if (next == ',') {
          ++pos_;
          next = peek();
          if (next == ']') fail_syntax_peeked("trailing comma");
          if (next < 0) fail_syntax_peeked("EOF while parsing a value");
          more = true;
        } else if (next < 0) {
          fail_syntax_peeked("EOF while parsing a list");
        } else {
          fail_syntax_peeked("expected `,` or `]`");
        }
      } else {
        if (next == '}') {
          ++pos_;
          open.pop_back();
        } else if (next == ',') {
          ++pos_;
          next = peek();
          if (next == '}') fail_syntax_peeked("trailing comma");
          if (next < 0) fail_syntax_peeked("EOF while parsing a value");
          if (next != '"') fail_syntax_peeked("key must be a string");
          scan_string(false);
          read_colon();
          more = true;
        } else if (next < 0) {
          fail_syntax_peeked("EOF while parsing an object");
        } else {
          fail_syntax_peeked("expected `,` or `}`");
        }
      }
    }
    if (!more) return;
  }
}

Value Reader::read_tree(bool keep_repeated_keys) { return tree(keep_repeated_keys); }

Value Reader::tree(bool keep_repeated_keys) {
  const int c = peek();
  switch (c) {
    case '"': {
      Value v = Value::string(std::string(read_string()));
      v.position = position_consumed();
      return v;
    }
    case 't':
    case 'f': {
      Value v = Value::boolean(read_bool());
      v.position = position_consumed();
      return v;
    }
    case 'n': {
      read_null();
      Value v = Value::null();
      v.position = position_consumed();
      return v;
    }
    case '[': {
      enter();
      Value v = Value::array();
      v.position = position_consumed();
      bool first = true;
      while (next_element(first)) {
        const std::size_t mark = step_into_index(v.items().size());
        v.items().push_back(tree(keep_repeated_keys));
        step_out(mark);
      }
      v.end_position = position_peeked();
      ++pos_;
      leave();
      return v;
    }
    case '{': {
      enter();
      Value v = Value::object();
      v.position = position_consumed();
      std::unordered_map<std::string, std::size_t> index;  // built once an object grows large
      constexpr std::size_t kLinearLookup = 32;
      auto find = [&](const std::string& key) -> Member* {
        auto& members = v.members();
        if (members.size() < kLinearLookup) {
          for (Member& m : members) {
            if (m.key == key) return &m;
          }
          return nullptr;
        }
        if (index.empty()) {
          for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
        }
        auto it = index.find(key);
        return it == index.end() ? nullptr : &members[it->second];
      };
      bool first = true;
      while (next_key(first)) {
        Member m;
        m.key = std::string(read_string());
        m.key_position = position_consumed();
        read_colon();
        const std::size_t mark = step_into_key(m.key);
        m.value = tree(keep_repeated_keys);
        step_out(mark);
        if (!keep_repeated_keys) {
          // The last value of a repeated key wins, in the place of the first.
          if (Member* earlier = find(m.key)) {
            earlier->value = std::move(m.value);
            continue;
          }
          if (!index.empty()) index.emplace(m.key, v.members().size());
        }
        v.members().push_back(std::move(m));
      }
      v.end_position = position_peeked();
      ++pos_;
      leave();
      return v;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Value v = read_number();
        v.position = position_consumed();
        return v;
      }
      fail_no_value();
  }
}

void Reader::finish() {
  if (peek() >= 0) fail_syntax_peeked("trailing characters");
}

void rethrow_at_path(const ReadError& error, const Reader& reader) {
  throw ReadError(reader.path() + ": " + error.bare_message(), error.where(), error.category());
}

void check_utf8_input(std::string_view text) {
  if (!valid_utf8(text)) fail_syntax("stream did not contain valid UTF-8", Position{});
}

}  // namespace keldrin::json
