#include "keldrin/core/records/sync_failure_code.hpp"

#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/json_writer.hpp"

namespace keldrin::records {

std::string_view sync_failure_code_name(SyncFailureCode code) noexcept {
  return json::enum_text(code);
}

SyncFailureCode sync_failure_code_from_name(std::string_view name) {
  return json::Codec<SyncFailureCode>::read_name(std::string(name), json::Value());
}

void write_sync_failure_code(json::Writer& writer, SyncFailureCode code) {
  json::Codec<SyncFailureCode>::write(writer, code);
}

SyncFailureCode read_sync_failure_code(const json::Value& value) {
  return json::from_value<SyncFailureCode>(value);
}

}  // namespace keldrin::records
