#pragma once
// A prepared statement: typed binding by index (1-based) or by name (":name", "?1"), typed
// column access (0-based) with std::optional for NULL, step and reset. Finalised when it goes
// away. A statement belongs to one connection and must not outlive it; like its connection,
// it is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3_stmt;

namespace keldrin::db {

class Connection;

class Statement {
 public:
  // Prepares one statement; text after the first statement is refused. Throws DatabaseError.
  Statement(Connection& connection, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::uint32_t value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  Statement& bind(int index, bool value) {
    return bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, const std::vector<std::uint8_t>& blob) {
    return bind(index, std::span<const std::uint8_t>(blob));
  }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds by parameter name, written as in the SQL text (":id", "@id", "$id", "?3").
  // An unknown name throws DatabaseError.
  template <class T>
  Statement& bind(std::string_view name, const T& value) {
    return bind(parameter_index(name), value);
  }
  // Binds the arguments to parameters 1, 2, … in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  int parameter_count() const;
  int parameter_index(std::string_view name) const;

  // true: a row is ready; false: the statement has finished. Throws DatabaseError.
  bool step();
  // Steps to the end and answers the number of rows changed.
  std::int64_t execute();
  // Ready to step again; bindings are kept.
  void reset();
  void clear_bindings();

  // The storage class of a column of the current row, for readers that refuse a value of
  // the wrong class instead of letting SQLite convert it.
  enum class ColumnType { Integer, Real, Text, Blob, Null };

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;

  // Typed access: std::int64_t, int, bool, double, std::string, std::vector<std::uint8_t>,
  // or std::optional of one of them. A NULL read as a non-optional type throws
  // DatabaseError.
  template <class T>
  T column(int column) const;

  sqlite3_stmt* native_handle() const noexcept { return stmt_; }

 private:
  void check_not_null(int column) const;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
T Statement::column(int column) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(column)) return std::nullopt;
    return this->column<typename T::value_type>(column);
  } else {
    check_not_null(column);
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return column_int64(column);
    } else if constexpr (std::is_same_v<T, bool>) {
      return column_int64(column) != 0;
    } else if constexpr (std::is_same_v<T, int>) {
      return static_cast<int>(column_int64(column));
    } else if constexpr (std::is_same_v<T, double>) {
      return column_double(column);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return column_text(column);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      return column_blob(column);
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }
}

}  // namespace keldrin::db
