#pragma once
// The record layer: one declarative description per record gives both its JSON reader
// and its writer, so that every record of the system reads and writes by the same rules.
// The description goes in the record's .cpp (the header declares the record with
// KELDRIN_JSON_DECLARE, see util/json_codec.hpp), so that it compiles once:
//
//   KELDRIN_JSON_RECORD(Cell, "Cell",
//       json::req("x", &Cell::x),
//       json::opt("order", &Cell::order),
//       json::def("align", &Cell::align, std::string("center")))
//
// The macro goes in the record's own namespace (it is found by argument-dependent
// lookup). Reading rules:
//  - keys are compared byte for byte; unknown keys are skipped with their value unless
//    the description holds json::refuse_unknown();
//  - a key of the record that occurs twice fails with "duplicate field `k`";
//  - a value of the wrong type fails with "invalid type: <found>, expected <wanted>";
//  - after the last key, the first absent required member (in declaration order) fails
//    with "missing field `k`"; absent defaulted members take their default, absent
//    optional members hold no value; null is accepted only by optional members;
//  - an array is read positionally, in declaration order; it may end after the last
//    required member it reaches, and an array that ends before a required member i fails
//    with "invalid length i, expected struct Name with N elements".
// Writers emit every member in declaration order (absent optionals as null, unless the
// member was declared with json::opt_skip).
// Further shapes: .no_array_default() on an optional member makes a positional array
// reach it; .skip_empty_contents() also leaves out an optional holding an empty
// container; json::exact_array_length() words the over-long array message as
// "invalid length N, expected M elements in sequence".
// A class template (Page<T>) may describe itself in a header with a template
// keldrin_json_record overload; that header is then only for the .cpp files that write it.
//
// Description features:
//  - json::refuse_unknown(): an undeclared key fails with "unknown field `k`, expected …"
//    as soon as it is read, before its value;
//  - .alias("older"): a second key for a member, read only (see MemberDesc::alias);
//  - .no_array_default() on an optional member: the positional form must reach it;
//  - .usize() on an integer member holding a count or size: failures name it "usize";
//  - KELDRIN_JSON_ENUM + KELDRIN_JSON_UNIT_OBJECT_FORM (util/json_codec.hpp): an enumeration
//    that also reads {"Name": null};
//  - KELDRIN_JSON_TAGGED: internally tagged variants ({"kind":"document", …members});
//  - KELDRIN_JSON_ADJACENT: adjacently tagged variants ({"type":"reference","path":"…"});
//  - KELDRIN_JSON_UNTAGGED: untagged variants, alternatives tried in order.
//
// Two ways in: json::read_record_from_bytes / read_record_from_text (util/json_codec.hpp) read
// a stored record straight from the text with the pull reader (util/json_reader.hpp): the
// first fault in the text wins, undeclared values are skipped by syntax alone, an array
// longer than the record fails with "trailing characters", and a repeated map key keeps its
// last value. The same reader takes what came over the wire with a mode
// (read_record_from_bytes(bytes, ReadMode::Host / Client), see util/json_reader.hpp): a host's
// request body is its first value, its failures name their place ("positions[2].rotation: …")
// and its skipped values count against the nesting budget; a client's answer is its value
// alone; both read every enumeration also as {"name": null}. Each failure tells whether the
// text was no JSON or the JSON was not the record (ReadError::category()).
// json::from_json_text and from_value read through a document tree, which keeps
// the older messages ("invalid length N, expected fewer elements in array", repeated map keys
// refused) for the records that travel as trees.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::json {

// ---------------------------------------------------------------------------------
// Record descriptions.

enum class Presence : std::uint8_t { Required, Optional, Default };

template <class T, class M, class D>
struct MemberDesc {
  using member_type = M;
  using default_type = D;
  std::string_view key;
  M T::*ptr;
  Presence presence;
  D default_value;  // std::monostate-like unused when not Default
  bool skip_when_empty = false;
  // Set by skip_empty_contents(): an optional container that holds an empty one is left
  // out of the written object too.
  bool skip_empty_container = false;
  // Set by no_array_default(): the positional form has no default for this member.
  bool required_in_array = false;
  // Set by alias(): a second key that names the same member.
  std::string_view second_key{};
  // Set by usize(): the word an integer member's failures name instead of its width.
  std::string_view integer_word{};

  // Modifiers, chained on a member description: json::opt("a", &T::a).no_array_default().

  // An optional member that an object may leave out but a positional array must reach
  // (holding null there if need be); arrays that end before it fail with its index.
  MemberDesc no_array_default() const {
    MemberDesc m = *this;
    m.required_in_array = true;
    return m;
  }
  // A second key naming the same member (an older spelling still found in stored files). It
  // is only read; the member is written under its first key, and a member given under both
  // keys is a repeated member, named by its first key.
  MemberDesc alias(std::string_view key) const {
    MemberDesc m = *this;
    m.second_key = key;
    return m;
  }
  // An unsigned integer member (or a nullable one) that holds a count or size: its failures
  // name it "usize" ("invalid value: integer `-1`, expected usize").
  MemberDesc usize() const {
    MemberDesc m = *this;
    m.integer_word = "usize";
    return m;
  }
  // Left out of the written object when it holds no value or an empty container.
  MemberDesc skip_empty_contents() const {
    MemberDesc m = *this;
    m.skip_when_empty = true;
    m.skip_empty_container = true;
    return m;
  }
};

struct NoDefault {};
struct RefuseUnknown {};
struct ExactArrayLength {};

// Required: must be present, with a value of its type (null only if M is optional).
template <class T, class M>
constexpr MemberDesc<T, M, NoDefault> req(std::string_view key, M T::*ptr) {
  return {key, ptr, Presence::Required, {}};
}
// Optional: absent and null both mean no value; written as null.
template <class T, class M>
constexpr MemberDesc<T, std::optional<M>, NoDefault> opt(std::string_view key,
                                                         std::optional<M> T::*ptr) {
  return {key, ptr, Presence::Optional, {}};
}
// Optional, and left out of the written object when it holds no value.
template <class T, class M>
constexpr MemberDesc<T, std::optional<M>, NoDefault> opt_skip(std::string_view key,
                                                              std::optional<M> T::*ptr) {
  return {key, ptr, Presence::Optional, {}, true};
}
// Defaulted: absence gives the default (the type's empty value when none is given);
// null is refused unless M is itself optional.
template <class T, class M>
MemberDesc<T, M, M> def(std::string_view key, M T::*ptr, M default_value = M{}) {
  return {key, ptr, Presence::Default, std::move(default_value)};
}
// Defaulted, and left out of the written object when it equals the empty value.
template <class T, class M>
MemberDesc<T, M, M> def_skip(std::string_view key, M T::*ptr, M default_value = M{}) {
  return {key, ptr, Presence::Default, std::move(default_value), true};
}
inline constexpr RefuseUnknown refuse_unknown() { return {}; }
// An over-long positional array fails with "invalid length N, expected M elements in
// sequence" (the form of records read from buffered members) instead of the default
// "expected fewer elements in array".
inline constexpr ExactArrayLength exact_array_length() { return {}; }

template <class T, class... Members>
struct RecordDesc {
  std::string_view name;
  bool refuse_unknown;
  bool exact_array_length;
  std::tuple<Members...> members;
  static constexpr std::size_t size = sizeof...(Members);
};

namespace detail {
template <class X>
struct IsMember : std::false_type {};
template <class T, class M, class D>
struct IsMember<MemberDesc<T, M, D>> : std::true_type {};

template <class T, class... Args>
auto collect_members(Args&&... args) {
  return std::tuple_cat([](auto&& a) {
    if constexpr (IsMember<std::decay_t<decltype(a)>>::value) {
      return std::make_tuple(std::forward<decltype(a)>(a));
    } else {
      return std::tuple<>();
    }
  }(std::forward<Args>(args))...);
}
}  // namespace detail

template <class T, class... Args>
auto describe(std::string_view name, Args&&... args) {
  constexpr bool refuse = (std::is_same_v<std::decay_t<Args>, RefuseUnknown> || ...);
  constexpr bool exact = (std::is_same_v<std::decay_t<Args>, ExactArrayLength> || ...);
  auto members = detail::collect_members<T>(std::forward<Args>(args)...);
  return std::apply(
      [&](auto&&... m) {
        return RecordDesc<T, std::decay_t<decltype(m)>...>{name, refuse, exact,
                                                           std::make_tuple(m...)};
      },
      members);
}

template <class T>
concept DescribedRecord = requires {
  keldrin_json_record(RecordTag<T>{});
};

template <class T>
auto record_description() {
  return keldrin_json_record(RecordTag<T>{});
}

// What a skipping member leaves out: no value, an empty container, or the zero value.
template <class M>
bool is_empty_value(const M& value) {
  if constexpr (requires { value.has_value(); }) {
    return !value.has_value();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    return value == M{};
  } else {
    return false;
  }
}

// The reading and writing loops work on a table of members, one entry of plain function
// pointers per member, so that they compile once for every record (util/record.cpp) and a
// record's .cpp only instantiates the few small per-member functions.
struct MemberOps {
  std::string_view key;
  std::string_view second_key;  // empty when the member has none
  Presence presence;
  bool required_in_array;
  const void* desc;  // the MemberDesc
  void (*read)(const void* desc, void* record, const Value& v);
  void (*pull)(const void* desc, void* record, Reader& r);
  void (*absent)(const void* desc, void* record);  // the absent value: empty or the default
  void (*write)(const void* desc, Writer& w, const void* record);  // key and value, or nothing
};

struct RecordShape {
  std::string_view name;
  bool refuse_unknown;
  bool exact_array_length;
  std::span<const MemberOps> members;
};

void read_record_object(const RecordShape& shape, void* record, const Value& v);
void read_record_array(const RecordShape& shape, void* record, const Value& v);
// Reads the record (object or array shape) at the pull reader's position.
void pull_record(const RecordShape& shape, void* record, Reader& r);
void write_record_members(const RecordShape& shape, Writer& w, const void* record);

template <class M>
struct IntegerOf {
  using type = void;
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct IntegerOf<I> {
  using type = I;
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct IntegerOf<std::optional<I>> {
  using type = I;
};

// A member's value; an integer member with a word of its own names that word in failures.
template <class M>
M read_member(const Value& v, std::string_view integer_word) {
  using I = typename IntegerOf<M>::type;
  if constexpr (!std::is_void_v<I>) {
    if (!integer_word.empty() && !(std::is_same_v<M, std::optional<I>> && v.is_null())) {
      return Codec<I>::read_as(v, integer_word);
    }
  }
  return Codec<M>::read(v);
}
template <class M>
M pull_member(Reader& r, std::string_view integer_word) {
  using I = typename IntegerOf<M>::type;
  if constexpr (!std::is_void_v<I>) {
    if (!integer_word.empty() && !(std::is_same_v<M, std::optional<I>> && r.peek() == 'n')) {
      return Codec<I>::pull_as(r, integer_word);
    }
  }
  return json::pull<M>(r);
}

template <class T, class M, class D>
struct MemberThunks {
  using Desc = MemberDesc<T, M, D>;
  static void read(const void* d, void* record, const Value& v) {
    const Desc& m = *static_cast<const Desc*>(d);
    static_cast<T*>(record)->*(m.ptr) = read_member<M>(v, m.integer_word);
  }
  static void pull(const void* d, void* record, Reader& r) {
    const Desc& m = *static_cast<const Desc*>(d);
    static_cast<T*>(record)->*(m.ptr) = pull_member<M>(r, m.integer_word);
  }
  static void absent(const void* d, void* record) {
    const Desc& m = *static_cast<const Desc*>(d);
    if (m.presence == Presence::Optional) {
      static_cast<T*>(record)->*(m.ptr) = M{};
    } else if constexpr (!std::is_same_v<D, NoDefault>) {
      if (m.presence == Presence::Default) static_cast<T*>(record)->*(m.ptr) = m.default_value;
    }
  }
  static void write(const void* d, Writer& w, const void* record) {
    const Desc& m = *static_cast<const Desc*>(d);
    const M& value = static_cast<const T*>(record)->*(m.ptr);
    if (m.skip_when_empty && is_empty_value(value)) return;
    if constexpr (requires { value->empty(); }) {
      if (m.skip_empty_container && value.has_value() && value->empty()) return;
    }
    w.key(m.key);
    Codec<M>::write(w, value);
  }
  static MemberOps ops(const Desc& m) {
    return {m.key, m.second_key, m.presence, m.required_in_array, &m, &read,
            &pull, &absent,      &write};
  }
};

template <class T>
struct DescribedCodec {
  static std::string expected() { return "struct " + std::string(shape().name); }

  static T read(const Value& v) {
    T record{};
    if (v.type() == Type::Object) {
      read_record_object(shape(), &record, v);
    } else if (v.type() == Type::Array) {
      read_record_array(shape(), &record, v);
    } else {
      fail_invalid_type(v, expected());
    }
    return record;
  }

  static T pull(Reader& r) {
    T record{};
    pull_record(shape(), &record, r);
    return record;
  }

  static void write(Writer& w, const T& record) {
    w.begin_object();
    write_members(w, record);
    w.end_object();
  }

  // Writes the members into an object the caller has opened, e.g. after a tag key.
  static void write_members(Writer& w, const T& record) {
    write_record_members(shape(), w, &record);
  }

 private:
  // Built once: the description (with its default values) and its member table.
  static const RecordShape& shape() {
    static const auto desc = record_description<T>();
    static const auto table = std::apply(
        [](const auto&... m) {
          return std::array<MemberOps, sizeof...(m)>{
              MemberThunks<T, typename std::decay_t<decltype(m)>::member_type,
                           typename std::decay_t<decltype(m)>::default_type>::ops(m)...};
        },
        desc.members);
    static const RecordShape shape{desc.name, desc.refuse_unknown, desc.exact_array_length,
                                   std::span<const MemberOps>(table.data(), table.size())};
    return shape;
  }
};

// ---------------------------------------------------------------------------------
// Internally tagged variants: a std::variant of records written as one object whose tag key
// names the alternative and whose other members are the alternative's own. The tag is taken
// out before the alternative reads the rest, so it is never an unknown key there.
//
//   KELDRIN_JSON_TAGGED(TemplateFileEntry, "TemplateFileEntry", "kind",
//       json::alt<PortableDocumentTemplate>("document"),
//       json::alt<PortableScreenshotTemplate>("screenshot"))

template <class A>
struct Alternative {
  using type = A;
  std::string_view name;
};
template <class A>
constexpr Alternative<A> alt(std::string_view name) {
  return {name};
}

template <class V, class... Alts>
struct TaggedDesc {
  std::string_view name;
  std::string_view tag;
  std::tuple<Alts...> alternatives;
};

template <class V, class... Alts>
constexpr TaggedDesc<V, Alts...> describe_tagged(std::string_view name, std::string_view tag,
                                                 Alts... alts) {
  return {name, tag, std::make_tuple(alts...)};
}

template <class V>
struct TaggedCodec {
  static auto desc() { return keldrin_json_tagged(RecordTag<V>{}); }
  static std::string expected() { return "internally tagged enum " + std::string(desc().name); }

  static V read(const Value& v) {
    const auto d = desc();
    if (v.type() != Type::Object) fail_invalid_type(v, expected());
    const Member* tag = nullptr;
    for (const Member& m : v.members()) {
      if (m.key != d.tag) continue;
      if (tag != nullptr) fail_duplicate_field(m);
      tag = &m;
    }
    if (tag == nullptr) fail("missing field `" + std::string(d.tag) + "`", v.end_position);
    if (tag->value.type() != Type::String) fail_invalid_type(tag->value, "variant identifier");
    // The alternative sees the object's other members in their order, with their positions.
    Value rest = v;
    std::erase_if(rest.members(), [&](const Member& m) { return m.key == d.tag; });
    std::optional<V> out;
    std::apply([&](const auto&... a) { (read_if(a, tag->value.as_string(), rest, out), ...); },
               d.alternatives);
    if (!out) {
      std::vector<std::string_view> names;
      std::apply([&](const auto&... a) { (names.push_back(a.name), ...); }, d.alternatives);
      fail_unknown_variant(tag->value.as_string(), tag->value.position, names);
    }
    return std::move(*out);
  }

  // The tag may come after the members it decides on, so the object is read whole first.
  static V pull(Reader& r) { return read(r.read_tree(true)); }

  static void write(Writer& w, const V& value) {
    w.begin_object();
    write_members(w, value);
    w.end_object();
  }

  static void write_members(Writer& w, const V& value) {
    const auto d = desc();
    std::visit(
        [&](const auto& record) {
          using A = std::decay_t<decltype(record)>;
          w.key(d.tag);
          w.string(tag_of<A>(d));
          Codec<A>::write_members(w, record);
        },
        value);
  }

  template <class A>
  static std::string_view tag_of(const auto& d) {
    std::string_view name;
    std::apply(
        [&](const auto&... a) {
          ((std::is_same_v<typename std::decay_t<decltype(a)>::type, A> ? (void)(name = a.name)
                                                                        : void()),
           ...);
        },
        d.alternatives);
    return name;
  }

 private:
  template <class A>
  static void read_if(const Alternative<A>& a, const std::string& name, const Value& rest,
                      std::optional<V>& out) {
    if (!out && a.name == name) out.emplace(std::in_place_type<A>, Codec<A>::read(rest));
  }
};

// The tag text of the alternative a tagged variant holds.
template <class V>
std::string_view tagged_name(const V& value) {
  return std::visit(
      [](const auto& record) {
        return TaggedCodec<V>::template tag_of<std::decay_t<decltype(record)>>(
            TaggedCodec<V>::desc());
      },
      value);
}

// ---------------------------------------------------------------------------------
// Adjacently tagged variants: a std::variant written as one object with a tag key naming the
// alternative and a content key holding its content, {"type":"reference","path":"/x"}; an
// alternative without content (a unit alternative) writes the tag alone. Read from the text,
// the two keys may come in either order (content met before its tag is kept as a tree until
// the tag says how to read it), other keys are skipped, and the positional form [tag, content]
// is taken too.
//
//   KELDRIN_JSON_ADJACENT(SourceValue, "StagedSource", "type", "path",
//       json::unit_alt<DataSource>("data", "Data"),
//       json::content_alt("reference", &ReferenceSource::path))
//
// The second name of a unit alternative is the one its messages use ("unit variant
// StagedSource::Data").

template <class A>
struct UnitAlt {
  using type = A;
  std::string_view name;
  std::string_view variant_name;
};
template <class A, class M>
struct ContentAlt {
  using type = A;
  std::string_view name;
  M A::*ptr;
};
template <class A>
constexpr UnitAlt<A> unit_alt(std::string_view name, std::string_view variant_name) {
  return {name, variant_name};
}
template <class A, class M>
constexpr ContentAlt<A, M> content_alt(std::string_view name, M A::*ptr) {
  return {name, ptr};
}

template <class V, class... Alts>
struct AdjacentDesc {
  std::string_view name;
  std::string_view tag;
  std::string_view content;
  std::tuple<Alts...> alternatives;
};
template <class V, class... Alts>
constexpr AdjacentDesc<V, Alts...> describe_adjacent(std::string_view name, std::string_view tag,
                                                     std::string_view content, Alts... alts) {
  return {name, tag, content, std::make_tuple(alts...)};
}

template <class V>
struct AdjacentCodec {
  static auto desc() { return keldrin_json_adjacent(RecordTag<V>{}); }
  static std::string expected() { return "adjacently tagged enum " + std::string(desc().name); }

  static V pull(Reader& r) {
    const auto d = desc();
    const int c = r.peek();
    if (c == '{') return pull_object(r, d);
    if (c != '[') r.fail_invalid_type(expected());
    r.enter();
    bool first = true;
    if (!r.next_element(first)) short_array(r, 0);
    std::size_t mark = r.step_into_index(0);
    if (r.peek() != '"') r.fail_invalid_type("variant identifier");
    const std::size_t index = named_here(r, d);
    r.step_out(mark);
    if (!r.next_element(first)) short_array(r, 1);
    mark = r.step_into_index(1);
    std::optional<V> out;
    for_alternative(index, d, [&](const auto& a) { out.emplace(pull_content(a, d, r)); });
    r.step_out(mark);
    r.end_array();
    r.leave();
    return std::move(*out);
  }

  static V read(const Value& v) {
    const auto d = desc();
    if (v.type() == Type::Array) {
      const auto& items = v.items();
      if (items.size() < 2) {
        fail("invalid length " + std::to_string(items.size()) + ", expected " + expected(),
             v.end_position);
      }
      if (items.size() > 2) {
        fail(
            "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array",
            v.end_position);
      }
      if (items[0].type() != Type::String) fail_invalid_type(items[0], "variant identifier");
      return read_with(alternative_named(items[0].as_string(), items[0].position, d), &items[1], v,
                       d);
    }
    if (v.type() != Type::Object) fail_invalid_type(v, expected());
    const Member* tag = nullptr;
    const Member* content = nullptr;
    for (const Member& m : v.members()) {
      const Member** slot = m.key == d.tag ? &tag : m.key == d.content ? &content : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) fail_duplicate_field(m);
      *slot = &m;
    }
    if (tag == nullptr) fail("missing field `" + std::string(d.tag) + "`", v.end_position);
    return read_with(tag_index(tag->value, d), content ? &content->value : nullptr, v, d);
  }

  static void write(Writer& w, const V& value) {
    w.begin_object();
    write_members(w, value);
    w.end_object();
  }

  static void write_members(Writer& w, const V& value) {
    const auto d = desc();
    std::apply([&](const auto&... a) { (write_if(w, value, a, d), ...); }, d.alternatives);
  }

 private:
  [[noreturn]] static void short_array(Reader& r, std::size_t n) {
    r.end_array();
    r.fail_consumed("invalid length " + std::to_string(n) + ", expected " + expected());
  }

  static std::vector<std::string_view> names(const auto& d) {
    std::vector<std::string_view> out;
    std::apply([&](const auto&... a) { (out.push_back(a.name), ...); }, d.alternatives);
    return out;
  }

  static std::size_t alternative_named(std::string_view name, Position where, const auto& d) {
    const auto all = names(d);
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == name) return i;
    }
    fail_unknown_variant(name, where, all);
  }

  // The alternative a string at the reader names, the error placed just after the string.
  static std::size_t named_here(Reader& r, const auto& d) {
    const std::string_view name = r.read_string();
    return alternative_named(name, r.position_consumed(), d);
  }

  template <class F>
  static void for_alternative(std::size_t index, const auto& d, F&& f) {
    std::size_t i = 0;
    std::apply([&](const auto&... a) { ((i++ == index ? f(a) : void()), ...); }, d.alternatives);
  }

  // The tag as an enumeration: its name, or the one-key object {"name": null}.
  static std::size_t pull_tag(Reader& r, const auto& d) {
    const int c = r.peek();
    if (c == '"') return named_here(r, d);
    if (c != '{') r.fail_no_value();
    r.open_unit_object();
    const std::size_t index = named_here(r, d);
    r.close_unit_object(names(d)[index]);
    return index;
  }

  static std::size_t tag_index(const Value& tag, const auto& d) {
    if (tag.type() == Type::String) return alternative_named(tag.as_string(), tag.position, d);
    if (tag.type() != Type::Object || tag.members().size() != 1) {
      fail_syntax("expected value", tag.position);
    }
    const Member& only = tag.members().front();
    const std::size_t index = alternative_named(only.key, only.key_position, d);
    if (!only.value.is_null()) fail_invalid_type(only.value, "unit");
    return index;
  }

  static V pull_object(Reader& r, const auto& d) {
    r.enter();
    std::optional<std::size_t> index;
    std::optional<Value> early_content;  // content met before the tag
    bool content_seen = false;
    std::optional<V> out;
    bool first = true;
    while (r.next_key(first)) {
      const std::string_view key = r.read_string();
      if (key == d.tag) {
        if (index) r.fail_consumed("duplicate field `" + std::string(d.tag) + "`");
        r.read_colon();
        const std::size_t mark = r.step_into_key(d.tag);
        index = pull_tag(r, d);
        r.step_out(mark);
        if (early_content) {
          for_alternative(*index, d,
                          [&](const auto& a) { out.emplace(read_content(a, d, *early_content)); });
        }
      } else if (key == d.content) {
        if (content_seen) r.fail_consumed("duplicate field `" + std::string(d.content) + "`");
        content_seen = true;
        r.read_colon();
        const std::size_t mark = r.step_into_key(d.content);
        if (index) {
          for_alternative(*index, d, [&](const auto& a) { out.emplace(pull_content(a, d, r)); });
        } else {
          early_content = r.read_tree(false);
        }
        r.step_out(mark);
      } else {
        r.read_colon();
        const std::size_t mark = r.step_into_key(key);
        r.skip_value();
        r.step_out(mark);
      }
    }
    r.end_object();
    if (!index) r.fail_consumed("missing field `" + std::string(d.tag) + "`");
    if (!content_seen) {
      for_alternative(*index, d, [&](const auto& a) { out.emplace(absent_content(a, d, r)); });
    }
    r.leave();
    return std::move(*out);
  }

  template <class A>
  static std::string unit_expected(const UnitAlt<A>& a, const auto& d) {
    return "unit variant " + std::string(d.name) + "::" + std::string(a.variant_name);
  }

  template <class A>
  static V pull_content(const UnitAlt<A>& a, const auto& d, Reader& r) {
    if (r.peek() != 'n') r.fail_invalid_type(unit_expected(a, d));
    r.read_null();
    return V(std::in_place_type<A>);
  }
  template <class A, class M>
  static V pull_content(const ContentAlt<A, M>& a, const auto&, Reader& r) {
    A alternative{};
    alternative.*(a.ptr) = json::pull<M>(r);
    return V(std::in_place_type<A>, std::move(alternative));
  }

  template <class A>
  static V read_content(const UnitAlt<A>& a, const auto& d, const Value& content) {
    if (!content.is_null()) fail_invalid_type(content, unit_expected(a, d));
    return V(std::in_place_type<A>);
  }
  template <class A, class M>
  static V read_content(const ContentAlt<A, M>& a, const auto&, const Value& content) {
    A alternative{};
    alternative.*(a.ptr) = Codec<M>::read(content);
    return V(std::in_place_type<A>, std::move(alternative));
  }

  template <class A>
  static V absent_content(const UnitAlt<A>&, const auto&, Reader&) {
    return V(std::in_place_type<A>);
  }
  template <class A, class M>
  static V absent_content(const ContentAlt<A, M>&, const auto& d, Reader& r) {
    r.fail_consumed("missing field `" + std::string(d.content) + "`");
  }

  static V read_with(std::size_t index, const Value* content, const Value& whole, const auto& d) {
    std::optional<V> out;
    for_alternative(index, d, [&](const auto& a) {
      if (content != nullptr) {
        out.emplace(read_content(a, d, *content));
      } else if constexpr (requires { a.variant_name; }) {
        out.emplace(std::in_place_type<typename std::decay_t<decltype(a)>::type>);
      } else {
        fail("missing field `" + std::string(d.content) + "`", whole.end_position);
      }
    });
    return std::move(*out);
  }

  template <class Alt>
  static void write_if(Writer& w, const V& value, const Alt& a, const auto& d) {
    using A = typename Alt::type;
    const A* held = std::get_if<A>(&value);
    if (held == nullptr) return;
    w.key(d.tag);
    w.string(a.name);
    if constexpr (requires { a.ptr; }) {
      w.key(d.content);
      using M = std::decay_t<decltype(held->*(a.ptr))>;
      Codec<M>::write(w, held->*(a.ptr));
    }
  }
};

// ---------------------------------------------------------------------------------
// Untagged variants: a std::variant whose JSON form carries no tag. The value is read whole
// (as a document tree, within the nesting budget) and the alternatives are tried in their
// order in the variant; the first that reads it is taken, and when none does the value fails
// with "data did not match any variant of untagged enum <Name>". Written as the held
// alternative. The macro goes in namespace keldrin::json, in the one .cpp that reads it:
//
//   KELDRIN_JSON_UNTAGGED(db::SqlArg, "SqlArg")   // std::variant<std::int64_t, double, ...>

template <class V>
struct UntaggedCodec;
template <class... Alts>
struct UntaggedCodec<std::variant<Alts...>> {
  using V = std::variant<Alts...>;
  static V read_named(const Value& v, std::string_view name) {
    std::optional<V> out;
    (try_alternative<Alts>(v, out), ...);
    if (!out) {
      fail("data did not match any variant of untagged enum " + std::string(name), v.position);
    }
    return std::move(*out);
  }
  static V pull_named(Reader& r, std::string_view name) {
    Value v = r.read_tree(false);
    v.position = r.position_consumed();
    return read_named(v, name);
  }
  static void write(Writer& w, const V& value) {
    std::visit([&](const auto& x) { Codec<std::decay_t<decltype(x)>>::write(w, x); }, value);
  }

 private:
  template <class A>
  static void try_alternative(const Value& v, std::optional<V>& out) {
    if (out) return;
    try {
      out.emplace(std::in_place_type<A>, Codec<A>::read(v));
    } catch (const ReadError&) {
      // Not this one; the next alternative may read it.
    }
  }
};

// A described record without compiled functions of its own (a local record of a .cpp, or
// a class template such as Page<T>).
template <DescribedRecord T>
  requires(!DeclaredRecord<T>)
struct Codec<T> : DescribedCodec<T> {};

}  // namespace keldrin::json

// The compiled functions of a described type, each forwarding to its codec class.
#define KELDRIN_JSON_COMPILE_CODEC(Type, CodecClass)                                            \
  [[maybe_unused]] Type keldrin_json_read(::keldrin::json::RecordTag<Type>,                     \
                                          const ::keldrin::json::Value& v) {                    \
    return CodecClass<Type>::read(v);                                                           \
  }                                                                                             \
  [[maybe_unused]] Type keldrin_json_pull(::keldrin::json::RecordTag<Type>,                     \
                                          ::keldrin::json::Reader& r) {                         \
    return CodecClass<Type>::pull(r);                                                           \
  }                                                                                             \
  [[maybe_unused]] void keldrin_json_write(::keldrin::json::RecordTag<Type>,                    \
                                           ::keldrin::json::Writer& w, const Type& r) {         \
    CodecClass<Type>::write(w, r);                                                              \
  }                                                                                             \
  [[maybe_unused]] void keldrin_json_write_members(::keldrin::json::RecordTag<Type>,            \
                                                   ::keldrin::json::Writer& w, const Type& r) { \
    CodecClass<Type>::write_members(w, r);                                                      \
  }                                                                                             \
  [[maybe_unused]] std::string keldrin_json_expected(::keldrin::json::RecordTag<Type>) {        \
    return CodecClass<Type>::expected();                                                        \
  }

// Describes a record and compiles its reader and writer; place it in the record's
// namespace, in the one .cpp that owns the record.
#define KELDRIN_JSON_RECORD(Type, Name, ...)                                              \
  KELDRIN_JSON_DECLARE(Type)                                                              \
  [[maybe_unused]] inline auto keldrin_json_record(::keldrin::json::RecordTag<Type>) {    \
    using ::keldrin::json::req, ::keldrin::json::opt, ::keldrin::json::opt_skip,          \
        ::keldrin::json::def, ::keldrin::json::def_skip, ::keldrin::json::refuse_unknown, \
        ::keldrin::json::exact_array_length;                                              \
    return ::keldrin::json::describe<Type>(Name, __VA_ARGS__);                            \
  }                                                                                       \
  KELDRIN_JSON_COMPILE_CODEC(Type, ::keldrin::json::DescribedCodec)

// Describes an internally tagged variant and compiles its reader and writer; place it in the
// namespace of its alternatives, in the one .cpp that owns it.
#define KELDRIN_JSON_TAGGED(Type, Name, Tag, ...)                                      \
  KELDRIN_JSON_DECLARE(Type)                                                           \
  [[maybe_unused]] inline auto keldrin_json_tagged(::keldrin::json::RecordTag<Type>) { \
    using ::keldrin::json::alt;                                                        \
    return ::keldrin::json::describe_tagged<Type>(Name, Tag, __VA_ARGS__);             \
  }                                                                                    \
  KELDRIN_JSON_COMPILE_CODEC(Type, ::keldrin::json::TaggedCodec)

// Describes an adjacently tagged variant (see AdjacentCodec) and compiles its reader and
// writer; place it in the namespace of its alternatives, in the one .cpp that owns it.
#define KELDRIN_JSON_ADJACENT(Type, Name, Tag, Content, ...)                             \
  KELDRIN_JSON_DECLARE(Type)                                                             \
  [[maybe_unused]] inline auto keldrin_json_adjacent(::keldrin::json::RecordTag<Type>) { \
    using ::keldrin::json::unit_alt, ::keldrin::json::content_alt;                       \
    return ::keldrin::json::describe_adjacent<Type>(Name, Tag, Content, __VA_ARGS__);    \
  }                                                                                      \
  KELDRIN_JSON_COMPILE_CODEC(Type, ::keldrin::json::AdjacentCodec)

// Describes an untagged variant (see UntaggedCodec); place it in namespace keldrin::json.
#define KELDRIN_JSON_UNTAGGED(Type, Name)                                                     \
  template <>                                                                                 \
  struct Codec<Type> {                                                                        \
    static std::string expected() { return std::string("untagged enum ") + Name; }            \
    static Type read(const Value& v) { return UntaggedCodec<Type>::read_named(v, Name); }     \
    static Type pull(Reader& r) { return UntaggedCodec<Type>::pull_named(r, Name); }          \
    static void write(Writer& w, const Type& value) { UntaggedCodec<Type>::write(w, value); } \
  };
