#include "keldrin/client/whoami_answer.hpp"

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::client {

WhoAmIAnswer decode_whoami_answer(std::string_view body) {
  // The host always writes an object; the positional form other records allow is refused.
  json::Reader probe(body, json::ReadMode::Client);
  if (probe.peek() == '[') probe.fail_invalid_type(json::Codec<WhoAmIAnswer>::expected());
  return json::read_record_from_bytes<WhoAmIAnswer>(body, json::ReadMode::Client);
}

}  // namespace keldrin::client
