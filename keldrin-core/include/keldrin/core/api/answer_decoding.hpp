#pragma once
// Reading the host's answers on a client workstation. The transport gathers an answer's
// whole body, then hands a 2xx body to decode_answer with the operation's answer type and any
// other body to decode_app_error. Both read in the client mode of the one record reader
// (util/json_reader.hpp): only whitespace may follow the value, and the first failure in
// reading order is the one reported, as a json::ReadError with its line and column.

#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// The answer of an operation that gives a value: a record, a list, a plain value, or an
// optional one (null gives none). Throws json::ReadError when the body is not that value.
template <class T>
T decode_answer(std::string_view body) {
  return json::read_record_from_bytes<T>(body, json::ReadMode::Client);
}

// The answer of an operation that gives nothing: the body must be `null`, with whitespace
// around it at most. Throws json::ReadError otherwise (an empty body included).
void decode_null_answer(std::string_view body);

// The error an answer outside 2xx carries: {"type":"Conflict","message":"…"} with the two keys
// in either order and other keys skipped, the kind also as {"Conflict":null}, or the pair
// ["Conflict","…"]. The kinds without text (ExecutionBlocked, SessionExpired) take a null or
// absent message and refuse a text. Throws json::ReadError when the body is no error answer;
// the caller then reports the status instead.
AppError decode_app_error(std::string_view body);

}  // namespace keldrin::api
