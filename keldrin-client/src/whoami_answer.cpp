#include "keldrin/client/whoami_answer.hpp"

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::client {

WhoAmIAnswer decode_whoami_answer(std::string_view body) {
  return json::read_record_from_bytes<WhoAmIAnswer>(body, json::ReadMode::Client);
}

}  // namespace keldrin::client
