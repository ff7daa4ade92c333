#include "keldrin/core/db/page.hpp"

#include <cmath>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/record.hpp"
#include "sqlite_internal.hpp"

namespace keldrin::json {

// A sort-key value carries no tag: an integer that fits 64 signed bits, any other number as
// a real, or a text, tried in that order.
KELDRIN_JSON_UNTAGGED(db::SqlArg, "SqlArg")

}  // namespace keldrin::json

namespace keldrin::db {

KELDRIN_JSON_RECORD(CursorBody, "CursorBody", req("v", &CursorBody::v), req("k", &CursorBody::k),
                    req("vals", &CursorBody::vals))

namespace {

constexpr std::uint8_t kCursorVersion = 1;

std::string strict_op(bool descending) { return descending ? "<" : ">"; }

}  // namespace

void throw_invalid_page_cursor() {
  throw AppError::validation(std::string(kInvalidPageCursorText));
}

std::vector<std::string> order_by_terms(const std::vector<SortKey>& keys) {
  std::vector<std::string> terms;
  terms.reserve(keys.size());
  for (const SortKey& key : keys) terms.push_back(key.expr + (key.descending ? " DESC" : " ASC"));
  return terms;
}

std::string order_by_clause(const std::vector<SortKey>& keys) {
  std::string out;
  for (const std::string& term : order_by_terms(keys)) {
    if (!out.empty()) out += ", ";
    out += term;
  }
  return out;
}

KeysetCondition keyset_page_condition(const std::vector<SortKey>& keys,
                                      const std::vector<SqlArg>& values) {
  if (keys.empty() || keys.size() != values.size()) {
    throw AppError::validation("a page order needs one cursor value per sort key");
  }
  const std::size_t last = keys.size() - 1;
  std::string chain = keys[last].expr + " " + strict_op(keys[last].descending) + " ?";
  std::vector<SqlArg> chain_args{values[last]};
  for (std::size_t i = last; i-- > 0;) {
    const SortKey& key = keys[i];
    chain = "(" + key.expr + " " + strict_op(key.descending) + " ? OR (" + key.expr + " = ? AND " +
            chain + "))";
    chain_args.insert(chain_args.begin(), {values[i], values[i]});
  }
  KeysetCondition out;
  out.sql = "(" + keys[0].expr + (keys[0].descending ? " <= ?" : " >= ?") + " AND " + chain + ")";
  out.args.push_back(values[0]);
  out.args.insert(out.args.end(), chain_args.begin(), chain_args.end());
  return out;
}

CursorBody read_cursor_body(std::string_view bytes) {
  return json::read_record_from_bytes<CursorBody>(bytes);
}

std::string page_cursor_encode(std::string_view list_key, const std::vector<SqlArg>& values) {
  CursorBody body{kCursorVersion, std::string(list_key), values};
  return util::base64url_encode(util::as_bytes(json::to_json_text(body)));
}

std::vector<SqlArg> page_cursor_decode(std::string_view list_key, std::string_view cursor,
                                       const std::vector<SqlArgKind>& kinds) {
  if (cursor.empty() || cursor.size() > kMaxPageCursorBytes) throw_invalid_page_cursor();
  auto bytes = util::base64url_decode(cursor);
  if (!bytes) throw_invalid_page_cursor();
  CursorBody body;
  try {
    body = read_cursor_body(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } catch (const json::ReadError&) {
    throw_invalid_page_cursor();
  }
  if (body.v != kCursorVersion || body.k != list_key || body.vals.size() != kinds.size()) {
    throw_invalid_page_cursor();
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kind_of(body.vals[i]) != kinds[i]) throw_invalid_page_cursor();
    if (const double* real = std::get_if<double>(&body.vals[i]); real && !std::isfinite(*real)) {
      throw_invalid_page_cursor();
    }
  }
  return std::move(body.vals);
}

namespace {

// The first index from `index` on that is not a ":name" parameter. A named parameter takes
// the next free index where it first appears, so it may sit between the "?" placeholders;
// it is bound by its name, never by position.
int next_positional_index(const Statement& query, int index) {
  for (;; ++index) {
    const char* name = sqlite3_bind_parameter_name(query.native_handle(), index);
    if (name == nullptr || name[0] != ':') return index;
  }
}

}  // namespace

int bind_search_arguments(Statement& query, int first_index, const std::vector<SqlArg>& values) {
  int index = next_positional_index(query, first_index);
  for (const SqlArg& value : values) {
    std::visit([&](const auto& v) { query.bind(index, v); }, value);
    index = next_positional_index(query, index + 1);
  }
  return index;
}

SqlArg read_page_key_value(const Statement& row, std::string_view column, SqlArgKind kind) {
  int index = -1;
  for (int i = 0; i < row.column_count(); ++i) {
    if (row.column_name(i) == column) {
      index = i;
      break;
    }
  }
  if (index < 0) throw AppError::database("page key column is missing from the result row");
  // A stored value of another class would silently move the page boundary; refuse it.
  const int type = sqlite3_column_type(row.native_handle(), index);
  const bool fits =
      type == SQLITE_NULL || (kind == SqlArgKind::Integer && type == SQLITE_INTEGER) ||
      (kind == SqlArgKind::Real && (type == SQLITE_FLOAT || type == SQLITE_INTEGER)) ||
      (kind == SqlArgKind::Text && type == SQLITE_TEXT);
  if (!fits) throw AppError::database("a page key value has an unexpected storage class");
  switch (kind) {
    case SqlArgKind::Integer:
      return row.is_null(index) ? SqlArg(std::int64_t{0}) : SqlArg(row.column_int64(index));
    case SqlArgKind::Real:
      return row.is_null(index) ? SqlArg(0.0) : SqlArg(row.column_double(index));
    case SqlArgKind::Text:
      return row.is_null(index) ? SqlArg(std::string()) : SqlArg(row.column_text(index));
  }
  throw AppError::database("unknown page key kind");
}

std::uint32_t page_size(std::optional<std::uint32_t> requested, std::uint32_t fallback,
                        std::uint32_t maximum) {
  if (requested && *requested > 0) return std::min(*requested, maximum);
  return fallback;
}

}  // namespace keldrin::db
