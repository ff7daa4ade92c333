#pragma once
// Reading request bodies in tests of the host interface's records, the way the host reads
// them: from the body's bytes in the host's mode, the first fault in reading order winning and
// a failure inside the record named by its path ("config.imageSlots[0]: …").

#include <string>
#include <string_view>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::apitest {

template <class T>
T read_body(std::string_view body) {
  return json::read_record_from_bytes<T>(body, json::ReadMode::Host);
}

// "ok", or the reader's message (with its path) without its position.
template <class T>
std::string read_refusal(std::string_view body) {
  try {
    read_body<T>(body);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "ok";
}

}  // namespace keldrin::apitest
