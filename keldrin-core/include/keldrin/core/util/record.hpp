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
  Presence presence;
  bool required_in_array;
  const void* desc;  // the MemberDesc
  void (*read)(const void* desc, void* record, const Value& v);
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
void write_record_members(const RecordShape& shape, Writer& w, const void* record);

template <class T, class M, class D>
struct MemberThunks {
  using Desc = MemberDesc<T, M, D>;
  static void read(const void* d, void* record, const Value& v) {
    static_cast<T*>(record)->*(static_cast<const Desc*>(d)->ptr) = Codec<M>::read(v);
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
    return {m.key, m.presence, m.required_in_array, &m, &read, &absent, &write};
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

// A described record without compiled functions of its own (a local record of a .cpp, or
// a class template such as Page<T>).
template <DescribedRecord T>
  requires(!DeclaredRecord<T>)
struct Codec<T> : DescribedCodec<T> {};

}  // namespace keldrin::json

// Describes a record and compiles its reader and writer; place it in the record's
// namespace, in the one .cpp that owns the record.
#define KELDRIN_JSON_RECORD(Type, Name, ...)                                                    \
  KELDRIN_JSON_DECLARE(Type)                                                                    \
  [[maybe_unused]] inline auto keldrin_json_record(::keldrin::json::RecordTag<Type>) {          \
    using ::keldrin::json::req, ::keldrin::json::opt, ::keldrin::json::opt_skip,                \
        ::keldrin::json::def, ::keldrin::json::def_skip, ::keldrin::json::refuse_unknown,       \
        ::keldrin::json::exact_array_length;                                                    \
    return ::keldrin::json::describe<Type>(Name, __VA_ARGS__);                                  \
  }                                                                                             \
  [[maybe_unused]] Type keldrin_json_read(::keldrin::json::RecordTag<Type>,                     \
                                          const ::keldrin::json::Value& v) {                    \
    return ::keldrin::json::DescribedCodec<Type>::read(v);                                      \
  }                                                                                             \
  [[maybe_unused]] void keldrin_json_write(::keldrin::json::RecordTag<Type>,                    \
                                           ::keldrin::json::Writer& w, const Type& r) {         \
    ::keldrin::json::DescribedCodec<Type>::write(w, r);                                         \
  }                                                                                             \
  [[maybe_unused]] void keldrin_json_write_members(::keldrin::json::RecordTag<Type>,            \
                                                   ::keldrin::json::Writer& w, const Type& r) { \
    ::keldrin::json::DescribedCodec<Type>::write_members(w, r);                                 \
  }                                                                                             \
  [[maybe_unused]] std::string keldrin_json_expected(::keldrin::json::RecordTag<Type>) {        \
    return ::keldrin::json::DescribedCodec<Type>::expected();                                   \
  }

// Describes an internally tagged variant and compiles its reader and writer; place it in the
// namespace of its alternatives, in the one .cpp that owns it.
#define KELDRIN_JSON_TAGGED(Type, Name, Tag, ...)                                               \
  KELDRIN_JSON_DECLARE(Type)                                                                    \
  [[maybe_unused]] inline auto keldrin_json_tagged(::keldrin::json::RecordTag<Type>) {          \
    using ::keldrin::json::alt;                                                                 \
    return ::keldrin::json::describe_tagged<Type>(Name, Tag, __VA_ARGS__);                      \
  }                                                                                             \
  [[maybe_unused]] Type keldrin_json_read(::keldrin::json::RecordTag<Type>,                     \
                                          const ::keldrin::json::Value& v) {                    \
    return ::keldrin::json::TaggedCodec<Type>::read(v);                                         \
  }                                                                                             \
  [[maybe_unused]] void keldrin_json_write(::keldrin::json::RecordTag<Type>,                    \
                                           ::keldrin::json::Writer& w, const Type& r) {         \
    ::keldrin::json::TaggedCodec<Type>::write(w, r);                                            \
  }                                                                                             \
  [[maybe_unused]] void keldrin_json_write_members(::keldrin::json::RecordTag<Type>,            \
                                                   ::keldrin::json::Writer& w, const Type& r) { \
    ::keldrin::json::TaggedCodec<Type>::write_members(w, r);                                    \
  }                                                                                             \
  [[maybe_unused]] std::string keldrin_json_expected(::keldrin::json::RecordTag<Type>) {        \
    return ::keldrin::json::TaggedCodec<Type>::expected();                                      \
  }
