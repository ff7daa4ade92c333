#include "keldrin/core/util/record.hpp"

namespace keldrin::json {
namespace {

std::vector<std::string_view> keys_of(const RecordShape& shape) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.members.size());
  for (const MemberOps& m : shape.members) keys.push_back(m.key);
  return keys;
}

// The member a key names, by its first or its second key; npos for an undeclared key.
std::size_t member_named(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.members.size(); ++i) {
    const MemberOps& m = shape.members[i];
    if (key == m.key || (!m.second_key.empty() && key == m.second_key)) return i;
  }
  return static_cast<std::size_t>(-1);
}

}  // namespace

void read_record_object(const RecordShape& shape, void* record, const Value& v) {
  std::vector<bool> seen(shape.members.size(), false);
  for (const Member& member : v.members()) {
    const std::size_t i = member_named(shape, member.key);
    if (i >= shape.members.size()) {
      if (shape.refuse_unknown) {
        fail("unknown field `" + member.key + "`, " + one_of(keys_of(shape), "field"),
             member.key_position);
      }
      continue;
    }
    const MemberOps& m = shape.members[i];
    // A member given under both of its keys is repeated too; it is named by its first key.
    if (seen[i]) fail("duplicate field `" + std::string(m.key) + "`", member.key_position);
    seen[i] = true;
    m.read(m.desc, record, member.value);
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

void pull_record(const RecordShape& shape, void* record, Reader& r) {
  const std::size_t size = shape.members.size();
  const int c = r.peek();
  if (c == '{') {
    r.enter();
    std::vector<bool> seen(size, false);
    bool first = true;
    while (r.next_key(first)) {
      const std::string_view key = r.read_string();
      const std::size_t i = member_named(shape, key);
      if (i >= size) {
        // Refused before its value is looked at (named by the key's own place); skipped by its
        // syntax alone otherwise.
        const std::size_t mark = r.step_into_key(key);
        if (shape.refuse_unknown) {
          r.fail_consumed("unknown field `" + std::string(key) + "`, " +
                          one_of(keys_of(shape), "field"));
        }
        r.read_colon();
        r.skip_value();
        r.step_out(mark);
        continue;
      }
      const MemberOps& m = shape.members[i];
      if (seen[i]) r.fail_consumed("duplicate field `" + std::string(m.key) + "`");
      seen[i] = true;
      r.read_colon();
      const std::size_t mark = r.step_into_key(key);
      m.pull(m.desc, record, r);
      r.step_out(mark);
    }
    r.end_object();
    // The first absent required member, in declaration order, is the one reported, just after
    // the closing brace.
    for (std::size_t i = 0; i < size; ++i) {
      if (seen[i]) continue;
      const MemberOps& m = shape.members[i];
      if (m.presence == Presence::Required) {
        r.fail_consumed("missing field `" + std::string(m.key) + "`");
      }
      m.absent(m.desc, record);
    }
    r.leave();
    return;
  }
  if (c != '[') r.fail_invalid_type("struct " + std::string(shape.name));
  r.enter();
  bool first = true;
  std::size_t i = 0;
  for (; i < size && r.next_element(first); ++i) {
    const MemberOps& m = shape.members[i];
    const std::size_t mark = r.step_into_index(i);
    m.pull(m.desc, record, r);
    r.step_out(mark);
  }
  // A further element is "trailing characters"; a short array closes here.
  r.end_array();
  // On the wire only a defaulted member may be left out of the positional form; a nullable one
  // is given as null. Stored records keep their rule: a nullable member may be left out too,
  // unless it is marked no_array_default().
  const bool nullable_needed = r.wire();
  for (; i < size; ++i) {
    const MemberOps& m = shape.members[i];
    if (m.required_in_array || m.presence == Presence::Required ||
        (nullable_needed && m.presence == Presence::Optional)) {
      r.fail_consumed("invalid length " + std::to_string(i) + ", expected struct " +
                      std::string(shape.name) + " with " + std::to_string(size) +
                      (size == 1 ? " element" : " elements"));
    }
    m.absent(m.desc, record);
  }
  r.leave();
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
