#pragma once
// Reading request bodies as the host reads them, for the tables of the api record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::api::testing {

// A body read in the host mode, shown as the record written back (every member, "not given"
// as null) or as "refused: " and the composed refusal text.
template <class T>
std::string read_back(std::string_view body) {
  try {
    return json::to_json_text(json::read_record_from_bytes<T>(body, json::ReadMode::Host));
  } catch (const AppError& error) {
    return "refused: " + error.message();
  }
}

// An answer as the host writes it, after a client has read it back and written it again: the
// writer's text when the client's reader keeps every member.
template <class T>
std::string client_round_trip(const T& answer) {
  const std::string written = json::to_json_text(answer);
  return json::to_json_text(json::read_record_from_bytes<T>(written, json::ReadMode::Client));
}

struct BodyCase {
  const char* record;
  std::string (*read)(std::string_view);
  std::string body;
  std::string expected;
};

inline void check_bodies(const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    EXPECT_EQ(c.read(c.body), c.expected) << c.record << " " << c.body;
  }
}

}  // namespace keldrin::api::testing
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
