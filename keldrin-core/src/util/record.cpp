#include "keldrin/core/util/record.hpp"

namespace keldrin::json {
namespace {

std::vector<std::string_view> keys_of(const RecordShape& shape) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.members.size());
  for (const MemberOps& m : shape.members) keys.push_back(m.key);
  return keys;
}

}  // namespace

void read_record_object(const RecordShape& shape, void* record, const Value& v) {
  std::vector<bool> seen(shape.members.size(), false);
  for (const Member& member : v.members()) {
    bool known = false;
    for (std::size_t i = 0; i < shape.members.size(); ++i) {
      const MemberOps& m = shape.members[i];
      if (member.key != m.key) continue;
      known = true;
      if (seen[i]) fail_duplicate_field(member);
      seen[i] = true;
      m.read(m.desc, record, member.value);
      break;
    }
    if (!known && shape.refuse_unknown) {
      fail("unknown field `" + member.key + "`, " + one_of(keys_of(shape), "field"),
           member.key_position);
    }
  }
  // The first absent required member, in declaration order, is the one reported.
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    if (seen[i]) continue;
    const MemberOps& m = shape.members[i];
    if (m.presence == Presence::Required)
      fail("missing field `" + std::string(m.key) + "`", v.end_position);
    m.absent(m.desc, record);
  }
}

void read_record_array(const RecordShape& shape, void* record, const Value& v) {
  const auto& items = v.items();
  const std::size_t size = shape.members.size();
  if (items.size() > size) {
    fail("invalid length " + std::to_string(items.size()) + ", expected " +
             (shape.exact_array_length ? std::to_string(size) + " elements in sequence"
                                       : std::string("fewer elements in array")),
         v.end_position);
  }
  for (std::size_t i = 0; i < size; ++i) {
    const MemberOps& m = shape.members[i];
    if (i < items.size()) {
      m.read(m.desc, record, items[i]);
      continue;
    }
    if (m.required_in_array || m.presence == Presence::Required) {
      fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(shape.name) +
               " with " + std::to_string(size) + (size == 1 ? " element" : " elements"),
           v.end_position);
    }
    m.absent(m.desc, record);
  }
}

void write_record_members(const RecordShape& shape, Writer& w, const void* record) {
  for (const MemberOps& m : shape.members) m.write(m.desc, w, record);
}

}  // namespace keldrin::json
