#pragma once
// A parsed JSON document that keeps what record readers need and generic parsers drop:
// members in their order with repeated keys intact, the exact number lexeme, and where
// in the text each value stood (for " at line L column C" in messages).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::json {

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : std::uint8_t { Unsigned, Signed, Float };

// The line is 1-based, the column counts the bytes of that line up to the point (so the
// end of an empty input is column 0); line 0 means "not from text".
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const noexcept { return line != 0; }
};

struct Member;

class Value {
 public:
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value string(std::string s);
  static Value unsigned_number(std::uint64_t u);
  static Value signed_number(std::int64_t i);  // negative values; non-negative become unsigned
  static Value float_number(double d);
  // Overloads rather than default arguments: Member is still incomplete here, and clang
  // instantiates a defaulted `{}` (and with it Value's destructor) on the spot.
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool as_bool() const noexcept { return bool_; }
  NumberKind number_kind() const noexcept { return number_kind_; }
  std::uint64_t as_unsigned() const noexcept { return u_; }
  std::int64_t as_signed() const noexcept { return i_; }
  // Any number as a double (integers converted).
  double as_double() const noexcept;
  const std::string& as_string() const noexcept { return str_; }
  const std::vector<Value>& items() const noexcept { return items_; }
  std::vector<Value>& items() noexcept { return items_; }
  const std::vector<Member>& members() const noexcept { return members_; }
  std::vector<Member>& members() noexcept { return members_; }
  // First member with this key, or nullptr.
  const Value* find(std::string_view key) const noexcept;

  // Scalars: the position of their last character; containers: the opening bracket.
  Position position;
  // Containers: the closing bracket (missing fields and short arrays are reported there).
  Position end_position;

 private:
  Type type_ = Type::Null;
  NumberKind number_kind_ = NumberKind::Unsigned;
  bool bool_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string str_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  Position key_position;  // the closing quote of the key
};

// Defined once Member is complete: making a Value makes its member list.
inline Value Value::null() { return Value(); }

// Whether a read failed on the text itself (not JSON: bad syntax, early end, too deep, bytes
// after the value) or on JSON that does not fit the record (a missing, repeated or unknown
// key, a wrong type, a value out of range, an unknown variant). The host answers the two
// differently, so the category is fixed where the failure is raised.
enum class ReadFailure : std::uint8_t { Syntax, Data };

// A failure to read JSON or a record from it. It is a ValidationError whose message
// already carries " at line L column C" when the input was text.
class ReadError : public AppError {
 public:
  ReadError(std::string bare_message, Position where, ReadFailure category = ReadFailure::Data);
  const std::string& bare_message() const noexcept { return bare_; }
  Position where() const noexcept { return where_; }
  ReadFailure category() const noexcept { return category_; }
  bool is_syntax() const noexcept { return category_ == ReadFailure::Syntax; }

 private:
  std::string bare_;
  Position where_;
  ReadFailure category_;
};

// A record's own failure (missing, repeated, unknown key, wrong type or value).
[[noreturn]] void fail(std::string message, Position where);
// A failure of the JSON text itself.
[[noreturn]] void fail_syntax(std::string message, Position where);

// Strict RFC 8259 text; at most 127 arrays and objects open at once. Every member is kept as
// written, repeated keys included, so that records read from the tree can refuse them.
Value parse(std::string_view text);
// The document tree of a text: as parse, but a key given twice in one object keeps the value
// given last (in the place of the first).
Value parse_document(std::string_view text);

// The description of a found value in "invalid type: <found>, expected …" messages:
// `string "abc"`, `integer `5``, `floating point `1.5``, `boolean `true``, `null`,
// `map`, `sequence`.
std::string describe_found(const Value& v);

}  // namespace keldrin::json
