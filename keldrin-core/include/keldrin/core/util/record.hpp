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

#include <array>
#include <cstdint>
#include <optional>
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

  // Modifiers, chained on a member description: json::opt("a", &T::a).no_array_default().

  // An optional member that an object may leave out but a positional array must reach
  // (holding null there if need be); arrays that end before it fail with its index.
  MemberDesc no_array_default() const {
    MemberDesc m = *this;
    m.required_in_array = true;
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
concept DescribedRecord = requires { keldrin_json_record(RecordTag<T>{}); };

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

template <class T>
struct DescribedCodec {
  static std::string expected() { return "struct " + std::string(record_description<T>().name); }

  static T read(const Value& v) {
    const auto desc = record_description<T>();
    if (v.type() == Type::Object) return read_object(desc, v);
    if (v.type() == Type::Array) return read_array(desc, v);
    fail_invalid_type(v, expected());
  }

  static void write(Writer& w, const T& record) {
    w.begin_object();
    write_members(w, record);
    w.end_object();
  }

  // Writes the members into an object the caller has opened, e.g. after a tag key.
  static void write_members(Writer& w, const T& record) {
    const auto desc = record_description<T>();
    std::apply([&](const auto&... m) { (write_member(w, record, m), ...); }, desc.members);
  }

 private:
  template <class M, class D>
  static void write_member(Writer& w, const T& record, const MemberDesc<T, M, D>& m) {
    const M& value = record.*(m.ptr);
    if (m.skip_when_empty && is_empty_value(value)) return;
    if constexpr (requires { value->empty(); }) {
      if (m.skip_empty_container && value.has_value() && value->empty()) return;
    }
    w.key(m.key);
    Codec<M>::write(w, value);
  }

  template <class Desc>
  static T read_object(const Desc& desc, const Value& v) {
    T record{};
    std::array<bool, Desc::size> seen{};
    for (const Member& member : v.members()) {
      bool known = false;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... m) {
            ((read_if_key(record, member, m, seen[index], known), ++index), ...);
          },
          desc.members);
      if (!known && desc.refuse_unknown) {
        std::vector<std::string_view> keys;
        std::apply([&](const auto&... m) { (keys.push_back(m.key), ...); }, desc.members);
        fail("unknown field `" + member.key + "`, " + one_of(keys, "field"), member.key_position);
      }
    }
    std::size_t index = 0;
    std::apply([&](const auto&... m) { ((apply_absent(record, m, seen[index], v), ++index), ...); },
               desc.members);
    return record;
  }

  template <class M, class D>
  static void read_if_key(T& record, const Member& member, const MemberDesc<T, M, D>& m,
                          bool& seen, bool& known) {
    if (known || member.key != m.key) return;
    known = true;
    if (seen) fail_duplicate_field(member);
    seen = true;
    record.*(m.ptr) = Codec<M>::read(member.value);
  }

  template <class M, class D>
  static void apply_absent(T& record, const MemberDesc<T, M, D>& m, bool seen, const Value& v) {
    if (seen) return;
    switch (m.presence) {
      case Presence::Required:
        fail("missing field `" + std::string(m.key) + "`", v.end_position);
      case Presence::Optional:
        record.*(m.ptr) = M{};
        break;
      case Presence::Default:
        if constexpr (!std::is_same_v<D, NoDefault>) record.*(m.ptr) = m.default_value;
        break;
    }
  }

  template <class Desc>
  static T read_array(const Desc& desc, const Value& v) {
    T record{};
    const auto& items = v.items();
    if (items.size() > Desc::size) {
      fail("invalid length " + std::to_string(items.size()) + ", expected " +
               (desc.exact_array_length ? std::to_string(Desc::size) + " elements in sequence"
                                        : std::string("fewer elements in array")),
           v.end_position);
    }
    std::size_t index = 0;
    std::apply(
        [&](const auto&... m) { ((read_positional(desc, record, m, index, v), ++index), ...); },
        desc.members);
    return record;
  }

  template <class Desc, class M, class D>
  static void read_positional(const Desc& desc, T& record, const MemberDesc<T, M, D>& m,
                              std::size_t index, const Value& v) {
    if (index < v.items().size()) {
      record.*(m.ptr) = Codec<M>::read(v.items()[index]);
      return;
    }
    switch (m.required_in_array ? Presence::Required : m.presence) {
      case Presence::Required:
        fail("invalid length " + std::to_string(index) + ", expected struct " +
                 std::string(desc.name) + " with " + std::to_string(Desc::size) +
                 (Desc::size == 1 ? " element" : " elements"),
             v.end_position);
      case Presence::Optional:
        record.*(m.ptr) = M{};
        break;
      case Presence::Default:
        if constexpr (!std::is_same_v<D, NoDefault>) record.*(m.ptr) = m.default_value;
        break;
    }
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
constexpr TaggedDesc<V, Alts...> describe_tagged(std::string_view name, std::string_view tag, Alts... alts) {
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
    std::apply([&](const auto&... a) { (read_if(a, tag->value.as_string(), rest, out), ...); }, d.alternatives);
    if (!out) {
      std::vector<std::string_view> names;
      std::apply([&](const auto&... a) { (names.push_back(a.name), ...); }, d.alternatives);
      fail_unknown_variant(tag->value.as_string(), tag->value.position, names);
    }
    return std::move(*out);
  }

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
          ((std::is_same_v<typename std::decay_t<decltype(a)>::type, A> ? (void)(name = a.name) : void()), ...);
        },
        d.alternatives);
    return name;
  }

 private:
  template <class A>
  static void read_if(const Alternative<A>& a, const std::string& name, const Value& rest, std::optional<V>& out) {
    if (!out && a.name == name) out.emplace(std::in_place_type<A>, Codec<A>::read(rest));
  }
};

// The tag text of the alternative a tagged variant holds.
template <class V>
std::string_view tagged_name(const V& value) {
  return std::visit(
      [](const auto& record) { return TaggedCodec<V>::template tag_of<std::decay_t<decltype(record)>>(TaggedCodec<V>::desc()); },
      value);
}

// A described record without compiled functions of its own (a local record of a .cpp, or
// a class template such as Page<T>).
template <DescribedRecord T>
  requires(!DeclaredRecord<T>)
struct Codec<T> : DescribedCodec<T> {};

}  // namespace keldrin::json

// Describes a record and compiles its reader and writer; place it in the record's
// namespace, in the one .cpp that owns the record.
#define KELDRIN_JSON_RECORD(Type, Name, ...)                                                 \
  KELDRIN_JSON_DECLARE(Type)                                                                 \
  [[maybe_unused]] inline auto keldrin_json_record(::keldrin::json::RecordTag<Type>) {       \
    using ::keldrin::json::req, ::keldrin::json::opt, ::keldrin::json::opt_skip,              \
        ::keldrin::json::def, ::keldrin::json::def_skip, ::keldrin::json::refuse_unknown,     \
        ::keldrin::json::exact_array_length;                                                 \
    return ::keldrin::json::describe<Type>(Name, __VA_ARGS__);                               \
  }                                                                                          \
  [[maybe_unused]] Type keldrin_json_read(::keldrin::json::RecordTag<Type>,                  \
                                          const ::keldrin::json::Value& v) {                 \
    return ::keldrin::json::DescribedCodec<Type>::read(v);                                   \
  }                                                                                          \
  [[maybe_unused]] void keldrin_json_write(::keldrin::json::RecordTag<Type>,                 \
                                           ::keldrin::json::Writer& w, const Type& r) {      \
    ::keldrin::json::DescribedCodec<Type>::write(w, r);                                      \
  }                                                                                          \
  [[maybe_unused]] void keldrin_json_write_members(::keldrin::json::RecordTag<Type>,         \
                                                   ::keldrin::json::Writer& w, const Type& r) { \
    ::keldrin::json::DescribedCodec<Type>::write_members(w, r);                              \
  }                                                                                          \
  [[maybe_unused]] std::string keldrin_json_expected(::keldrin::json::RecordTag<Type>) {     \
    return ::keldrin::json::DescribedCodec<Type>::expected();                                \
  }

// Describes an internally tagged variant and compiles its reader and writer; place it in the
// namespace of its alternatives, in the one .cpp that owns it.
#define KELDRIN_JSON_TAGGED(Type, Name, Tag, ...)                                             \
  KELDRIN_JSON_DECLARE(Type)                                                                 \
  [[maybe_unused]] inline auto keldrin_json_tagged(::keldrin::json::RecordTag<Type>) {       \
    using ::keldrin::json::alt;                                                              \
    return ::keldrin::json::describe_tagged<Type>(Name, Tag, __VA_ARGS__);                   \
  }                                                                                          \
  [[maybe_unused]] Type keldrin_json_read(::keldrin::json::RecordTag<Type>,                  \
                                          const ::keldrin::json::Value& v) {                 \
    return ::keldrin::json::TaggedCodec<Type>::read(v);                                      \
  }                                                                                          \
  [[maybe_unused]] void keldrin_json_write(::keldrin::json::RecordTag<Type>,                 \
                                           ::keldrin::json::Writer& w, const Type& r) {      \
    ::keldrin::json::TaggedCodec<Type>::write(w, r);                                         \
  }                                                                                          \
  [[maybe_unused]] void keldrin_json_write_members(::keldrin::json::RecordTag<Type>,         \
                                                   ::keldrin::json::Writer& w, const Type& r) { \
    ::keldrin::json::TaggedCodec<Type>::write_members(w, r);                                 \
  }                                                                                          \
  [[maybe_unused]] std::string keldrin_json_expected(::keldrin::json::RecordTag<Type>) {     \
    return ::keldrin::json::TaggedCodec<Type>::expected();                                   \
  }
