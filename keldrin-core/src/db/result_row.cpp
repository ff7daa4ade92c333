#include "keldrin/core/db/result_row.hpp"

#include "db/sqlite_internal.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::db {
namespace {

[[noreturn]] void throw_storage_class(std::string_view column) {
  throw AppError::database("result column `" + std::string(column) +
                           "` holds a value of another storage class");
}

const std::string& checked_utf8(const std::string& text, std::string_view column) {
  if (!util::is_valid_utf8(text)) {
    throw AppError::database("result column `" + std::string(column) +
                             "` holds text that is not valid UTF-8");
  }
  return text;
}

std::shared_ptr<const std::vector<std::string>> column_names(const Statement& statement) {
  auto names = std::make_shared<std::vector<std::string>>();
  const int count = statement.column_count();
  names->reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) names->push_back(statement.column_name(i));
  return names;
}

std::vector<SqlValue> column_values(const Statement& statement) {
  const int count = statement.column_count();
  std::vector<SqlValue> values;
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    switch (sqlite3_column_type(statement.native_handle(), i)) {
      case SQLITE_INTEGER:
        values.emplace_back(statement.column_int64(i));
        break;
      case SQLITE_FLOAT:
        values.emplace_back(statement.column_double(i));
        break;
      case SQLITE_TEXT:
        values.emplace_back(statement.column_text(i));
        break;
      case SQLITE_BLOB:
        values.emplace_back(statement.column_blob(i));
        break;
      default:
        values.emplace_back(std::monostate{});
    }
  }
  return values;
}

}  // namespace

ResultRow::ResultRow(std::shared_ptr<const std::vector<std::string>> names,
                     std::vector<SqlValue> values)
    : names_(std::move(names)), values_(std::move(values)) {
  if (!names_) names_ = std::make_shared<const std::vector<std::string>>();
}

const SqlValue* ResultRow::find(std::string_view column) const noexcept {
  const std::vector<std::string>& names = *names_;
  for (std::size_t i = 0; i < names.size() && i < values_.size(); ++i) {
    if (names[i] == column) return &values_[i];
  }
  return nullptr;
}

const SqlValue& ResultRow::at(std::string_view column) const {
  const SqlValue* value = find(column);
  if (value == nullptr)
    throw AppError::database("result column `" + std::string(column) + "` is missing");
  return *value;
}

std::int64_t ResultRow::integer(std::string_view column) const {
  const auto* value = std::get_if<std::int64_t>(&at(column));
  if (value == nullptr) throw_storage_class(column);
  return *value;
}

std::string ResultRow::text(std::string_view column) const {
  const auto* value = std::get_if<std::string>(&at(column));
  if (value == nullptr) throw_storage_class(column);
  return *value;
}

std::optional<std::string> ResultRow::optional_text(std::string_view column) const {
  const SqlValue& value = at(column);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) throw_storage_class(column);
  return *text;
}

std::string ResultRow::decoded_text(std::string_view column) const {
  return optional_decoded_text(column).value_or(std::string());
}

std::optional<std::string> ResultRow::optional_decoded_text(std::string_view column) const {
  const SqlValue& value = at(column);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) throw_storage_class(column);
  return checked_utf8(*text, column);
}

std::int64_t ResultRow::decoded_integer(std::string_view column) const {
  return optional_decoded_integer(column).value_or(0);
}

std::optional<std::int64_t> ResultRow::optional_decoded_integer(std::string_view column) const {
  const SqlValue& value = at(column);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  const auto* integer = std::get_if<std::int64_t>(&value);
  if (integer == nullptr) throw_storage_class(column);
  return *integer;
}

std::vector<ResultRow> read_result_rows(Statement& statement) {
  const std::shared_ptr<const std::vector<std::string>> names = column_names(statement);
  std::vector<ResultRow> rows;
  while (statement.step()) rows.emplace_back(names, column_values(statement));
  return rows;
}

ResultRow current_result_row(const Statement& statement) {
  return ResultRow(column_names(statement), column_values(statement));
}

}  // namespace keldrin::db
