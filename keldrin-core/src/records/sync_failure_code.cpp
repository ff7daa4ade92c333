#include "keldrin/core/records/sync_failure_code.hpp"

#include <string>
#include <vector>

#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/json_writer.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {
namespace {

constexpr char kExpected[] = "variant identifier";

}  // namespace

std::string_view sync_failure_code_name(SyncFailureCode code) noexcept { return json::enum_text(code); }

SyncFailureCode sync_failure_code_from_name(std::string_view name) {
  if (auto code = json::enum_from_text<SyncFailureCode>(name)) return *code;
  std::vector<std::string_view> names;
  for (const auto& variant : keldrin_json_enum(json::EnumTag<SyncFailureCode>{})) names.push_back(variant.second);
  json::fail("unknown variant `" + std::string(name) + "`, " + json::one_of(names, "variant"), json::Position{});
}

void write_sync_failure_code(json::Writer& writer, SyncFailureCode code) {
  writer.string(sync_failure_code_name(code));
}

SyncFailureCode read_sync_failure_code(const json::Value& value) {
  if (value.type() == json::Type::String) {
    try {
      return sync_failure_code_from_name(value.as_string());
    } catch (const json::ReadError& error) {
      json::fail(error.bare_message(), value.position);
    }
  }
  if (value.type() != json::Type::Object) json::fail_invalid_type(value, kExpected);
  const auto& members = value.members();
  if (members.size() != 1) {
    json::fail("expected an object with exactly one key naming the variant", value.position);
  }
  SyncFailureCode code;
  try {
    code = sync_failure_code_from_name(members[0].key);
  } catch (const json::ReadError& error) {
    json::fail(error.bare_message(), members[0].key_position);
  }
  if (!members[0].value.is_null()) json::fail_invalid_type(members[0].value, "unit variant");
  return code;
}

}  // namespace keldrin::records
