#include "readers.hpp"

#include <limits>

#include "keldrin/core/app_error.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

const json* member(const json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(std::string(name));
  return found == arguments.end() ? nullptr : &*found;
}

[[noreturn]] void missing(std::string_view name) {
  throw AppError::validation("Missing required field: " + std::string(name));
}

[[noreturn]] void must_be(std::string_view name, std::string_view what) {
  throw AppError::validation("Field '" + std::string(name) + "' must be " + std::string(what));
}

std::vector<std::string> string_list(const json& value, std::string_view name) {
  if (value.is_null()) return {};
  if (!value.is_array()) must_be(name, "an array of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_string()) must_be(name, "an array of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

const json& require_arguments(const json* arguments) {
  if (arguments == nullptr || !arguments->is_object()) {
    throw AppError::validation("Missing arguments");
  }
  return *arguments;
}

std::string required_string_arg(const json& arguments, std::string_view name) {
  const json* value = member(arguments, name);
  if (value == nullptr) missing(name);
  if (!value->is_string()) must_be(name, "a string");
  std::string text = value->get<std::string>();
  if (text.empty()) {
    throw AppError::validation("Field '" + std::string(name) + "' must not be empty");
  }
  return text;
}

std::optional<std::string> optional_string_arg(const json& arguments, std::string_view name) {
  const json* value = member(arguments, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) must_be(name, "a string");
  return value->get<std::string>();
}

records::ClearableText nullable_string_arg(const json& arguments, std::string_view name) {
  const json* value = member(arguments, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) must_be(name, "a string or null");
  return std::optional<std::string>{value->get<std::string>()};
}

std::int64_t required_integer_arg(const json& arguments, std::string_view name) {
  const json* value = member(arguments, name);
  if (value == nullptr) missing(name);
  // The parser keeps a number written with a fraction or an exponent as a float, even when
  // its value is whole, and a positive integer as unsigned.
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      must_be(name, "an integer");
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  must_be(name, "an integer");
}

bool required_bool_arg(const json& arguments, std::string_view name) {
  const json* value = member(arguments, name);
  if (value == nullptr) missing(name);
  if (!value->is_boolean()) must_be(name, "a boolean");
  return value->get<bool>();
}

std::vector<std::string> optional_string_list_arg(const json& arguments, std::string_view name) {
  const json* value = member(arguments, name);
  if (value == nullptr) return {};
  return string_list(*value, name);
}

std::vector<std::string> required_string_list_arg(const json& arguments, std::string_view name) {
  const json* value = member(arguments, name);
  if (value == nullptr) missing(name);
  return string_list(*value, name);
}

}  // namespace keldrin::mcp_server
