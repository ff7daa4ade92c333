#include "keldrin/core/api/answer_decoding.hpp"

#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/json_reader.hpp"
#include "keldrin/core/util/json_value.hpp"

namespace keldrin::api {
namespace {

constexpr std::string_view kAppErrorExpected = "adjacently tagged enum AppError";

ErrorKind kind_named(json::Reader& r) {
  const std::string_view text = r.read_string();
  std::vector<std::string_view> names;
  names.reserve(kErrorKindCount);
  for (int i = 0; i < kErrorKindCount; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    if (text == error_kind_identifier(kind)) return kind;
    names.emplace_back(error_kind_identifier(kind));
  }
  json::fail_unknown_variant(text, r.position_consumed(), names);
}

// The kind: its identifier, or the one-key object {"Conflict":null}. Anything else (null, a
// number, a list) is not a kind at all.
ErrorKind read_kind(json::Reader& r) {
  const int c = r.peek();
  if (c == '"') return kind_named(r);
  if (c != '{') r.fail_no_value();
  r.open_unit_object();
  const ErrorKind kind = kind_named(r);
  r.close_unit_object(error_kind_identifier(kind));
  return kind;
}

std::string bare_expected(ErrorKind kind) {
  return std::string("unit variant AppError::") + error_kind_identifier(kind);
}

// A kind with text takes a string; the two bare kinds take null only.
AppError read_message(json::Reader& r, ErrorKind kind) {
  if (AppError(kind, {}).carries_message()) {
    if (r.peek() != '"') r.fail_invalid_type("a string");
    return AppError(kind, std::string(r.read_string()));
  }
  if (r.peek() != 'n') r.fail_invalid_type(bare_expected(kind));
  r.read_null();
  return AppError(kind, {});
}

// A message met before its kind was kept whole; now the kind says what it must be. The
// failure stands where the reader does, just after the kind.
AppError convert_message(const json::Value& held, ErrorKind kind, const json::Reader& r) {
  json::Value at = held;
  at.position = r.position_consumed();
  if (AppError(kind, {}).carries_message()) {
    if (held.type() != json::Type::String) json::fail_invalid_type(at, "a string");
    return AppError(kind, held.as_string());
  }
  if (!held.is_null()) json::fail_invalid_type(at, bare_expected(kind));
  return AppError(kind, {});
}

AppError read_object(json::Reader& r) {
  r.enter();
  std::optional<ErrorKind> kind;
  std::optional<AppError> out;
  std::optional<json::Value> held;  // a message that came before the kind
  bool message_seen = false;
  bool first = true;
  while (r.next_key(first)) {
    const std::string_view key = r.read_string();
    if (key == "type") {
      if (kind) r.fail_consumed("duplicate field `type`");
      r.read_colon();
      kind = read_kind(r);
      if (held) out.emplace(convert_message(*held, *kind, r));
    } else if (key == "message") {
      if (message_seen) r.fail_consumed("duplicate field `message`");
      message_seen = true;
      r.read_colon();
      if (kind) {
        out.emplace(read_message(r, *kind));
      } else {
        held = r.read_tree(false);
      }
    } else {
      r.read_colon();
      r.skip_value();
    }
  }
  r.end_object();
  if (!kind) r.fail_consumed("missing field `type`");
  if (!message_seen) {
    if (AppError(*kind, {}).carries_message()) r.fail_consumed("missing field `message`");
    out.emplace(*kind, std::string());
  }
  r.leave();
  return std::move(*out);
}

AppError read_array(json::Reader& r) {
  r.enter();
  bool first = true;
  const auto short_array = [&](std::size_t n) {
    r.end_array();
    r.fail_consumed("invalid length " + std::to_string(n) + ", expected " +
                    std::string(kAppErrorExpected));
  };
  if (!r.next_element(first)) short_array(0);
  const ErrorKind kind = read_kind(r);
  if (!r.next_element(first)) short_array(1);
  AppError out = read_message(r, kind);
  r.end_array();
  r.leave();
  return out;
}

}  // namespace

void decode_null_answer(std::string_view body) {
  json::Reader r(body, json::ReadMode::Client);
  if (r.peek() != 'n') r.fail_invalid_type("unit");
  r.read_null();
  r.finish();
}

AppError decode_app_error(std::string_view body) {
  json::Reader r(body, json::ReadMode::Client);
  const int c = r.peek();
  if (c != '{' && c != '[') r.fail_invalid_type(kAppErrorExpected);
  AppError out = c == '{' ? read_object(r) : read_array(r);
  r.finish();
  return out;
}

}  // namespace keldrin::api
