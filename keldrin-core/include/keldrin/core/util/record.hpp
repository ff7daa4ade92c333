#pragma once
// The record layer: one declarative description per record gives both its JSON reader
// and its writer, so that every record of the system reads and writes by the same rules.
//
//   struct Cell { double x; std::optional<std::uint8_t> order; std::string align; };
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

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/json_writer.hpp"

namespace keldrin::json {

// ---------------------------------------------------------------------------------
// Codecs: how one C++ type reads from and writes to a JSON value.

template <class T, class Enable = void>
struct Codec;

template <class T>
struct RecordTag {};
template <class T>
struct EnumTag {};

template <class T>
concept DescribedRecord = requires { keldrin_json_record(RecordTag<T>{}); };
template <class T>
concept DescribedEnum = requires { keldrin_json_enum(EnumTag<T>{}); };

[[noreturn]] void fail_invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& found, std::string_view expected);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or
// "there are no <what>s".
std::string one_of(const std::vector<std::string_view>& names, std::string_view what);

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(const Value& v) {
    if (v.type() != Type::Bool) fail_invalid_type(v, expected());
    return v.as_bool();
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static std::string read(const Value& v) {
    if (v.type() != Type::String) fail_invalid_type(v, expected());
    return v.as_string();
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Codec<F> {
  static std::string expected() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static F read(const Value& v) {
    if (v.type() != Type::Number) fail_invalid_type(v, expected());
    return static_cast<F>(v.as_double());
  }
  static void write(Writer& w, F d) { w.number(static_cast<double>(d)); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static std::string expected() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  static I read(const Value& v) {
    if (v.type() != Type::Number || v.number_kind() == NumberKind::Float) {
      fail_invalid_type(v, expected());
    }
    if (v.number_kind() == NumberKind::Unsigned) {
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        fail_invalid_value(v, expected());
      }
      return static_cast<I>(v.as_unsigned());
    }
    if constexpr (std::is_unsigned_v<I>) {
      fail_invalid_value(v, expected());
    } else {
      if (v.as_signed() < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        fail_invalid_value(v, expected());
      }
      return static_cast<I>(v.as_signed());
    }
  }
  static void write(Writer& w, I i) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(i);
    } else {
      w.unsigned_integer(i);
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static std::optional<T> read(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v);
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) {
      Codec<T>::write(w, *o);
    } else {
      w.null();
    }
  }
};

// A member of an update request that can be left alone, cleared or set: absence (handled
// by the member's presence) leaves the outer optional empty, null gives an engaged outer
// optional holding no value, anything else a value. Written as null unless it holds a value.
template <class T>
struct Codec<std::optional<std::optional<T>>> {
  static std::string expected() { return Codec<T>::expected(); }
  static std::optional<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<std::optional<T>>(std::in_place, std::nullopt);
    return std::optional<std::optional<T>>(std::in_place, Codec<T>::read(v));
  }
  static void write(Writer& w, const std::optional<std::optional<T>>& o) {
    if (o && *o) {
      Codec<T>::write(w, **o);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expected() { return "a sequence"; }
  static std::vector<T> read(const Value& v) {
    if (v.type() != Type::Array) fail_invalid_type(v, expected());
    std::vector<T> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) out.push_back(Codec<T>::read(item));
    return out;
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& item : list) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Maps keyed by text: a later repeat of a key replaces the earlier value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static std::map<std::string, T> read(const Value& v) {
    if (v.type() != Type::Object) fail_invalid_type(v, expected());
    std::map<std::string, T> out;
    for (const Member& m : v.members()) out.insert_or_assign(m.key, Codec<T>::read(m.value));
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& map) {
    w.begin_object();
    for (const auto& [k, value] : map) {
      w.key(k);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
};

// Free-form JSON kept as parsed.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Value read(const Value& v) { return v; }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---------------------------------------------------------------------------------
// Enumerations written as one of a fixed set of texts.
//
//   KELDRIN_JSON_ENUM(SortDir, {SortDir::Asc, "asc"}, {SortDir::Desc, "desc"})

template <DescribedEnum E>
struct Codec<E> {
  static std::string expected() { return "variant identifier"; }
  static E read(const Value& v) {
    if (v.type() != Type::String) fail_invalid_type(v, expected());
    for (const auto& [value, name] : keldrin_json_enum(EnumTag<E>{})) {
      if (name == v.as_string()) return value;
    }
    std::vector<std::string_view> names;
    for (const auto& variant : keldrin_json_enum(EnumTag<E>{})) names.push_back(variant.second);
    fail("unknown variant `" + v.as_string() + "`, " + one_of(names, "variant"), v.position);
  }
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
  static std::string_view enum_name(E e) {
    for (const auto& [value, name] : keldrin_json_enum(EnumTag<E>{})) {
      if (value == e) return name;
    }
    return {};
  }
};

template <DescribedEnum E>
std::string_view enum_text(E e) {
  return Codec<E>::enum_name(e);
}

// Parses an enumeration's text; nullopt when it is none of the variants.
template <DescribedEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& [value, name] : keldrin_json_enum(EnumTag<E>{})) {
    if (name == text) return value;
  }
  return std::nullopt;
}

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

template <DescribedRecord T>
struct Codec<T> {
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
    if (seen) fail("duplicate field `" + member.key + "`", member.key_position);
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
// Entry points.

// Reads T from JSON text; failures are ReadError (a ValidationError) whose message ends
// with " at line L column C".
template <class T>
T from_json_text(std::string_view text) {
  return Codec<T>::read(parse(text));
}

// Reads T from an already parsed value; messages carry no position.
template <class T>
T from_value(const Value& v) {
  return Codec<T>::read(v);
}

template <class T>
void write_json(std::string& out, const T& value, bool pretty = false) {
  Writer w(out, pretty);
  Codec<T>::write(w, value);
}

template <class T>
std::string to_json_text(const T& value, bool pretty = false) {
  std::string out;
  write_json(out, value, pretty);
  return out;
}

template <class T>
Value to_value(const T& value) {
  return parse(to_json_text(value));
}

}  // namespace keldrin::json

// Declares the JSON description of a record; place it in the record's namespace.
#define KELDRIN_JSON_RECORD(Type, Name, ...)                                      \
  inline auto keldrin_json_record(::keldrin::json::RecordTag<Type>) {             \
    using ::keldrin::json::req, ::keldrin::json::opt, ::keldrin::json::opt_skip,   \
        ::keldrin::json::def, ::keldrin::json::def_skip,                           \
        ::keldrin::json::refuse_unknown, ::keldrin::json::exact_array_length;      \
    return ::keldrin::json::describe<Type>(Name, __VA_ARGS__);                    \
  }

// Declares the texts of an enumeration; place it in the enumeration's namespace.
#define KELDRIN_JSON_ENUM(Type, ...)                                              \
  inline std::span<const std::pair<Type, std::string_view>> keldrin_json_enum(     \
      ::keldrin::json::EnumTag<Type>) {                                           \
    static constexpr std::pair<Type, std::string_view> variants[] = {__VA_ARGS__}; \
    return variants;                                                              \
  }
