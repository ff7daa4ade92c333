#pragma once
// The light half of the record layer: what a record's header and its callers need.
//
// A record's header holds the plain struct and declares that the record reads and writes
// JSON:
//
//   struct Cell { double x; std::optional<std::uint8_t> order; };
//   KELDRIN_JSON_DECLARE(Cell)
//
// Its description (util/record.hpp, KELDRIN_JSON_RECORD) lives in one .cpp, which compiles
// the reader and the writer once for the whole program; callers only see the declared
// functions. Enumerations are cheap to describe and stay in the header:
//
//   KELDRIN_JSON_ENUM(SortDir, {SortDir::Asc, "asc"}, {SortDir::Desc, "desc"})
//
// Both macros go in the type's own namespace (found by argument-dependent lookup).

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "keldrin/core/util/json_reader.hpp"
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

// A record whose reader and writer are compiled elsewhere (declared by KELDRIN_JSON_DECLARE).
template <class T>
concept DeclaredRecord = requires(const Value& v, Writer& w, const T& r) {
  { keldrin_json_read(RecordTag<T>{}, v) } -> std::same_as<T>;
  keldrin_json_write(RecordTag<T>{}, w, r);
};
template <class T>
concept DescribedEnum = requires {
  keldrin_json_enum(EnumTag<T>{});
};

[[noreturn]] void fail_invalid_type(const Value& found, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Value& found, std::string_view expected);
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or
// "there are no <what>s".
std::string one_of(const std::vector<std::string_view>& names, std::string_view what);
[[noreturn]] void fail_duplicate_field(const Member& member);

// Reads a T at the pull reader's position. A codec without a pull reader of its own (a
// hand-written one) reads the value's tree, with the repeated keys it may refuse kept.
template <class T>
T pull(Reader& r) {
  if constexpr (requires { Codec<T>::pull(r); }) {
    return Codec<T>::pull(r);
  } else {
    const Value v = r.read_tree(true);
    return Codec<T>::read(v);
  }
}

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static bool read(const Value& v) {
    if (v.type() != Type::Bool) fail_invalid_type(v, expected());
    return v.as_bool();
  }
  static bool pull(Reader& r) {
    const int c = r.peek();
    if (c != 't' && c != 'f') r.fail_invalid_type(expected());
    return r.read_bool();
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
  static std::string pull(Reader& r) {
    if (r.peek() != '"') r.fail_invalid_type(expected());
    return std::string(r.read_string());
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
  static F pull(Reader& r) {
    const int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) r.fail_invalid_type(expected());
    return static_cast<F>(r.read_number().as_double());
  }
  // An f32 is written in its own shortest form (0.1f as 0.1, not as the double it widens to).
  static void write(Writer& w, F d) {
    if constexpr (sizeof(F) == 4) {
      w.number_f32(d);
    } else {
      w.number(static_cast<double>(d));
    }
  }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static std::string expected() {
    return std::string(std::is_signed_v<I> ? "i" : "u") + std::to_string(sizeof(I) * 8);
  }
  static I pull(Reader& r) { return pull_as(r, expected()); }
  static I read(const Value& v) { return read_as(v, expected()); }
  // The same, naming the integer `word` in failures (a count or size is a "usize").
  static I pull_as(Reader& r, std::string_view word) {
    const int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) r.fail_invalid_type(word);
    Value v = r.read_number();
    v.position = r.position_consumed();
    return read_as(v, word);
  }
  static I read_as(const Value& v, std::string_view word) {
    if (v.type() != Type::Number || v.number_kind() == NumberKind::Float) {
      fail_invalid_type(v, word);
    }
    if (v.number_kind() == NumberKind::Unsigned) {
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        fail_invalid_value(v, word);
      }
      return static_cast<I>(v.as_unsigned());
    }
    if constexpr (std::is_unsigned_v<I>) {
      fail_invalid_value(v, word);
    } else {
      if (v.as_signed() < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
        fail_invalid_value(v, word);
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
  static std::optional<T> pull(Reader& r) {
    if (r.peek() == 'n') {
      r.read_null();
      return std::nullopt;
    }
    return json::pull<T>(r);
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
  static std::optional<std::optional<T>> pull(Reader& r) {
    if (r.peek() == 'n') {
      r.read_null();
      return std::optional<std::optional<T>>(std::in_place, std::nullopt);
    }
    return std::optional<std::optional<T>>(std::in_place, json::pull<T>(r));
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
  static std::vector<T> pull(Reader& r) {
    if (r.peek() != '[') r.fail_invalid_type(expected());
    r.enter();
    std::vector<T> out;
    bool first = true;
    while (r.next_element(first)) {
      const std::size_t mark = r.step_into_index(out.size());
      out.push_back(json::pull<T>(r));
      r.step_out(mark);
    }
    r.end_array();
    r.leave();
    return out;
  }
  static void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& item : list) Codec<T>::write(w, item);
    w.end_array();
  }
};

// Maps keyed by text. A key that occurs twice is refused like a repeated record member:
// letting the last one win would let a hand-edited or forged file hide an entry behind
// another.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expected() { return "a map"; }
  static std::map<std::string, T> read(const Value& v) {
    if (v.type() != Type::Object) fail_invalid_type(v, expected());
    std::map<std::string, T> out;
    for (const Member& m : v.members()) {
      if (!out.emplace(m.key, Codec<T>::read(m.value)).second) fail_duplicate_field(m);
    }
    return out;
  }
  // Read from the text, a map is what the text says last: a repeated key keeps its last value.
  static std::map<std::string, T> pull(Reader& r) {
    if (r.peek() != '{') r.fail_invalid_type(expected());
    r.enter();
    std::map<std::string, T> out;
    bool first = true;
    while (r.next_key(first)) {
      std::string key(r.read_string());
      r.read_colon();
      const std::size_t mark = r.step_into_key(key);
      out.insert_or_assign(std::move(key), json::pull<T>(r));
      r.step_out(mark);
    }
    r.end_object();
    r.leave();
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

// Tolerant reading, for the few stored lists that must stay usable when one entry is
// damaged (a hand-edited settings file, a collection written by an older version):
// elements that do not read are dropped and counted, and a value that is not a list at all
// reads as an empty one. Written as a plain list.
template <class T>
struct TolerantList {
  std::vector<T> items;
  std::size_t dropped = 0;  // elements left out because they did not read
  bool not_a_list = false;  // the value was there but was no list

  bool operator==(const TolerantList&) const = default;
};

template <class T>
struct Codec<TolerantList<T>> {
  static std::string expected() { return "a sequence"; }
  static TolerantList<T> read(const Value& v) {
    TolerantList<T> out;
    if (v.type() != Type::Array) {
      out.not_a_list = true;
      return out;
    }
    for (const Value& item : v.items()) {
      try {
        out.items.push_back(Codec<T>::read(item));
      } catch (const ReadError&) {
        ++out.dropped;
      }
    }
    return out;
  }
  // The value is read as a document; only its elements are tolerated.
  static TolerantList<T> pull(Reader& r) { return read(r.read_tree(false)); }
  static void write(Writer& w, const TolerantList<T>& list) {
    Codec<std::vector<T>>::write(w, list.items);
  }
};

// A tolerant single value: one that does not read holds no value (and counts as absent).
template <class T>
struct Tolerant {
  std::optional<T> value;
  bool operator==(const Tolerant&) const = default;
};

template <class T>
struct Codec<Tolerant<T>> {
  static std::string expected() { return Codec<T>::expected(); }
  static Tolerant<T> read(const Value& v) {
    try {
      return Tolerant<T>{Codec<T>::read(v)};
    } catch (const ReadError&) {
      return Tolerant<T>{};
    }
  }
  static Tolerant<T> pull(Reader& r) { return read(r.read_tree(false)); }
  static void write(Writer& w, const Tolerant<T>& t) { Codec<std::optional<T>>::write(w, t.value); }
};

// Free-form JSON kept as parsed.
template <>
struct Codec<Value> {
  static std::string expected() { return "any valid JSON value"; }
  static Value read(const Value& v) { return v; }
  // A free-form value read from the text is a document tree: a repeated key keeps its last
  // value.
  static Value pull(Reader& r) { return r.read_tree(false); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---------------------------------------------------------------------------------
// Enumerations written as one of a fixed set of texts.

[[noreturn]] void fail_unknown_variant(std::string_view text, Position where,
                                       std::span<const std::string_view> names);

// An enumeration declared with KELDRIN_JSON_UNIT_OBJECT_FORM also reads the one-key object
// form of a data-less variant, {"io": null}; it is still written as the plain text.
template <class E>
concept UnitObjectForm = requires {
  keldrin_json_unit_object_form(EnumTag<E>{});
};

[[noreturn]] void fail_not_one_key_object(const Value& found);

template <DescribedEnum E>
struct Codec<E> {
  static std::string expected() { return "variant identifier"; }
  static E read(const Value& v) {
    if constexpr (UnitObjectForm<E>) {
      if (v.type() == Type::Object) return read_unit_object(v);
    }
    if (v.type() != Type::String) fail_invalid_type(v, expected());
    return read_name(v.as_string(), v);
  }
  // From the text: the name as a string; with the one-key object form (declared, or any
  // enumeration read from the wire) also {"name": null}, and then any other value is
  // "expected value".
  static E pull(Reader& r) {
    const int c = r.peek();
    if (c == '"') return pull_name(r);
    if (!UnitObjectForm<E> && !r.wire()) r.fail_invalid_type(expected());
    if (c != '{') r.fail_no_value();
    r.open_unit_object();
    const E value = pull_name(r);
    r.close_unit_object(enum_name(value));
    return value;
  }
  static E pull_name(Reader& r) {
    const std::string_view text = r.read_string();
    for (const auto& [value, name] : keldrin_json_enum(EnumTag<E>{})) {
      if (name == text) return value;
    }
    std::vector<std::string_view> names;
    for (const auto& variant : keldrin_json_enum(EnumTag<E>{})) names.push_back(variant.second);
    fail_unknown_variant(text, r.position_consumed(), names);
  }
  static E read_name(const std::string& text, const Value& where) {
    for (const auto& [value, name] : keldrin_json_enum(EnumTag<E>{})) {
      if (name == text) return value;
    }
    std::vector<std::string_view> names;
    for (const auto& variant : keldrin_json_enum(EnumTag<E>{})) names.push_back(variant.second);
    fail_unknown_variant(text, where.position, names);
  }
  static E read_unit_object(const Value& v) {
    if (v.members().size() != 1) fail_not_one_key_object(v);
    const Member& only = v.members().front();
    Value key_at;
    key_at.position = only.key_position;
    const E value = read_name(only.key, key_at);
    if (!only.value.is_null()) fail_invalid_type(only.value, "unit variant");
    return value;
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
// Records compiled elsewhere.

template <DeclaredRecord T>
struct Codec<T> {
  static std::string expected() { return keldrin_json_expected(RecordTag<T>{}); }
  static T read(const Value& v) { return keldrin_json_read(RecordTag<T>{}, v); }
  static T pull(Reader& r) { return keldrin_json_pull(RecordTag<T>{}, r); }
  static void write(Writer& w, const T& record) { keldrin_json_write(RecordTag<T>{}, w, record); }
  // Writes the members into an object the caller has opened, e.g. after a tag key.
  static void write_members(Writer& w, const T& record) {
    keldrin_json_write_members(RecordTag<T>{}, w, record);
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
T read_whole_input(std::string_view input, bool check_utf8) {
  Reader reader(input, check_utf8);
  T value = json::pull<T>(reader);
  reader.finish();
  return value;
}

// The failure `error` raised at the reader's path, named with it ("a[2].b: …").
[[noreturn]] void rethrow_at_path(const ReadError& error, const Reader& reader);

// Reads one T from bytes that came over the wire, in the mode of their writer (see ReadMode
// in util/json_reader.hpp). Failures are ReadError: their message is the full text (the path
// in Host mode, then " at line L column C"), their category() tells a text that is no JSON
// (ReadFailure::Syntax) from JSON that is not the record (ReadFailure::Data).
template <class T>
T read_record_from_bytes(std::string_view bytes, ReadMode mode) {
  Reader reader(bytes, mode);
  try {
    T value = json::pull<T>(reader);
    // A request body is its first value; an answer is its value and nothing else.
    if (mode != ReadMode::Host) reader.finish();
    return value;
  } catch (const ReadError& error) {
    if (reader.path().empty()) throw;
    rethrow_at_path(error, reader);
  }
}

// Reads one stored record from the whole input with the pull reader: the first fault in the
// text wins, undeclared values are stepped over by syntax alone, and only whitespace may
// follow. Every text value and key read is checked as UTF-8. Failures are ReadError whose
// message ends with " at line L column C".
template <class T>
T read_record_from_bytes(std::string_view bytes) {
  return read_whole_input<T>(bytes, true);
}

// The same for text already known to be UTF-8 (read as text by the caller); the texts are not
// checked again.
template <class T>
T read_record_from_text(std::string_view text) {
  return read_whole_input<T>(text, false);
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

// Declares that a record reads and writes JSON; its description (KELDRIN_JSON_RECORD) is in
// one .cpp. Place it in the record's namespace.
#define KELDRIN_JSON_DECLARE(Type)                                                            \
  Type keldrin_json_read(::keldrin::json::RecordTag<Type>, const ::keldrin::json::Value&);    \
  void keldrin_json_write(::keldrin::json::RecordTag<Type>, ::keldrin::json::Writer&,         \
                          const Type&);                                                       \
  void keldrin_json_write_members(::keldrin::json::RecordTag<Type>, ::keldrin::json::Writer&, \
                                  const Type&);                                               \
  std::string keldrin_json_expected(::keldrin::json::RecordTag<Type>);                        \
  Type keldrin_json_pull(::keldrin::json::RecordTag<Type>, ::keldrin::json::Reader&);

// Lets an enumeration also read the one-key object form {"name": null}; place it after the
// enumeration's KELDRIN_JSON_ENUM.
#define KELDRIN_JSON_UNIT_OBJECT_FORM(Type) \
  constexpr bool keldrin_json_unit_object_form(::keldrin::json::EnumTag<Type>) { return true; }

// Declares the texts of an enumeration; place it in the enumeration's namespace.
#define KELDRIN_JSON_ENUM(Type, ...)                                               \
  inline std::span<const std::pair<Type, std::string_view>> keldrin_json_enum(     \
      ::keldrin::json::EnumTag<Type>) {                                            \
    static constexpr std::pair<Type, std::string_view> variants[] = {__VA_ARGS__}; \
    return variants;                                                               \
  }
