#include "keldrin/core/util/json_value.hpp"

#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/json_reader.hpp"
#include "keldrin/core/util/json_writer.hpp"

namespace keldrin::json {
namespace {

std::string with_position(const std::string& message, Position where) {
  if (!where.known()) return message;
  return message + " at line " + std::to_string(where.line) + " column " +
         std::to_string(where.column);
}

}  // namespace

ReadError::ReadError(std::string bare_message, Position where, ReadFailure category)
    : AppError(ErrorKind::ValidationError, with_position(bare_message, where)),
      bare_(std::move(bare_message)),
      where_(where),
      category_(category) {}

void fail(std::string message, Position where) { throw ReadError(std::move(message), where); }

void fail_syntax(std::string message, Position where) {
  throw ReadError(std::move(message), where, ReadFailure::Syntax);
}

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

Value parse(std::string_view text) {
  Reader reader(text);
  Value v = reader.read_tree(true);
  reader.finish();
  return v;
}

Value parse_document(std::string_view text) {
  Reader reader(text);
  Value v = reader.read_tree(false);
  reader.finish();
  return v;
}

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
    case Type::String:
      return "string " + quoted_literal(v.as_string());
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
