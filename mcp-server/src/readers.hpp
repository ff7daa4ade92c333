#pragma once
// Readers of a tools/call "arguments" object: one sentence per kind of fault, shared by every
// tool, so a missing or mistyped argument always reads the same. Each failure is a
// ValidationError whose message names the argument exactly as the tool passed it. Readers
// only read; keys no reader asks for are ignored. Pure; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "keldrin/core/records/patient.hpp"

namespace keldrin::mcp_server {

// The object, or ValidationError "Missing arguments" when the call carried none.
const nlohmann::json& require_arguments(const nlohmann::json* arguments);

// A string of at least one character (blanks count).
std::string required_string_arg(const nlohmann::json& arguments, std::string_view name);
// Absent and null give nullopt; any string (the empty one included) is taken.
std::optional<std::string> optional_string_arg(const nlohmann::json& arguments,
                                               std::string_view name);
// Absent keeps (nullopt), null clears (an engaged empty value), a string sets.
records::ClearableText nullable_string_arg(const nlohmann::json& arguments, std::string_view name);
// A JSON integer from -2^63 to 2^63-1 as written: 90.0 and 1e2 are not integers.
std::int64_t required_integer_arg(const nlohmann::json& arguments, std::string_view name);
bool required_bool_arg(const nlohmann::json& arguments, std::string_view name);
// Absent or null: the empty list. Every element must be a string; none is dropped.
std::vector<std::string> optional_string_list_arg(const nlohmann::json& arguments,
                                                  std::string_view name);
// As above, but an absent field is "Missing required field: …" (null still reads as []).
std::vector<std::string> required_string_list_arg(const nlohmann::json& arguments,
                                                  std::string_view name);

}  // namespace keldrin::mcp_server
