#pragma once
// A result row read in full, so that rows can outlive their statement: kept, paired with
// their sort-key values and handed on. Columns are found by name; the names are shared by
// every row of one statement.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keldrin::db {

class Statement;

// A stored value with its storage class: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue =
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

class ResultRow {
 public:
  ResultRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<SqlValue> values);

  // The first column of that name, or nullptr.
  const SqlValue* find(std::string_view column) const noexcept;
  // The column; DatabaseError when the row has none of that name.
  const SqlValue& at(std::string_view column) const;

  // Typed reads. A value of another storage class is a DatabaseError, never a silent cast;
  // NULL is an error too, except for optional_text.
  std::int64_t integer(std::string_view column) const;
  std::string text(std::string_view column) const;
  std::optional<std::string> optional_text(std::string_view column) const;

  // Reads of record decoders that take a stored row field by field: NULL gives the empty
  // value (or none, for the optional forms) rather than an error; a value of another storage
  // class, and text that is not valid UTF-8, are DatabaseErrors naming the column.
  std::string decoded_text(std::string_view column) const;
  std::optional<std::string> optional_decoded_text(std::string_view column) const;
  std::int64_t decoded_integer(std::string_view column) const;
  std::optional<std::int64_t> optional_decoded_integer(std::string_view column) const;
  // Any nonzero integer is true.
  bool decoded_boolean(std::string_view column) const { return decoded_integer(column) != 0; }

  const std::vector<std::string>& names() const noexcept { return *names_; }
  const std::vector<SqlValue>& values() const noexcept { return values_; }
  bool operator==(const ResultRow& other) const {
    return names() == other.names() && values_ == other.values_;
  }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<SqlValue> values_;
};

// Steps the statement to its end and keeps every row.
std::vector<ResultRow> read_result_rows(Statement& statement);

// The row the statement stands on, after a step that gave one.
ResultRow current_result_row(const Statement& statement);

}  // namespace keldrin::db
