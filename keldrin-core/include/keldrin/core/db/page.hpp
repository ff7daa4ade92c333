#pragma once
// Keyset paging: long lists are read one index range at a time. The next page starts right
// after the last row of the previous one, whose sort-key values travel to the client and
// back inside an opaque cursor (URL-safe base64 of {"v":1,"k":<list key>,"vals":[…]}).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keldrin::db {

class Statement;

// One key of a page order. `expr` is chosen by the repository, never taken from a request.
struct SortKey {
  std::string expr;
  bool descending = false;
};

// A value bound to a page query and carried in a cursor. The index of the alternative is
// the kind the cursor check compares: 0 integer, 1 real, 2 text.
using SqlArg = std::variant<std::int64_t, double, std::string>;
enum class SqlArgKind : std::uint8_t { Integer = 0, Real = 1, Text = 2 };

inline SqlArgKind kind_of(const SqlArg& value) { return static_cast<SqlArgKind>(value.index()); }

// "The page cursor is not valid for this list. Reload the list from the start."
inline constexpr std::string_view kInvalidPageCursorText =
    "The page cursor is not valid for this list. Reload the list from the start.";
// Cursors longer than this are refused before any decoding.
inline constexpr std::size_t kMaxPageCursorBytes = 4096;

struct KeysetCondition {
  std::string sql;
  std::vector<SqlArg> args;  // in placeholder order
};

// "{expr} ASC" / "{expr} DESC" per key.
std::vector<std::string> order_by_terms(const std::vector<SortKey>& keys);
// The terms joined by ", ".
std::string order_by_clause(const std::vector<SortKey>& keys);

// "(lead AND chain)" for the rows after `values`; keys and values have the same length (≥ 1).
KeysetCondition keyset_page_condition(const std::vector<SortKey>& keys,
                                      const std::vector<SqlArg>& values);

std::string page_cursor_encode(std::string_view list_key, const std::vector<SqlArg>& values);
// Throws ValidationError kInvalidPageCursorText for any defect.
// The JSON body inside a cursor: format version, list key, the sort-key values of the last
// row. Keys it does not declare are skipped, so a later version may add some.
struct CursorBody {
  std::uint8_t v = 0;
  std::string k;
  std::vector<SqlArg> vals;
};
// Reads a body from its decoded bytes (texts checked as UTF-8); json::ReadError with the
// reader's message when it does not read.
CursorBody read_cursor_body(std::string_view bytes);

std::vector<SqlArg> page_cursor_decode(std::string_view list_key, std::string_view cursor,
                                       const std::vector<SqlArgKind>& kinds);
[[noreturn]] void throw_invalid_page_cursor();

// Binds the values to the statement's placeholders from `first_index` on, passing over
// ":name" parameters (those are bound by name); answers the index of the next placeholder
// after the last one bound.
int bind_search_arguments(Statement& query, int first_index, const std::vector<SqlArg>& values);

// Reads the named column of the current row as the given kind; NULL gives 0, 0.0 or "".
// A value of another storage class is an error (DatabaseError), never a silent cast.
SqlArg read_page_key_value(const Statement& row, std::string_view column, SqlArgKind kind);

// The requested page size when above 0 (capped at `maximum`), else `fallback`.
std::uint32_t page_size(std::optional<std::uint32_t> requested, std::uint32_t fallback,
                        std::uint32_t maximum);

}  // namespace keldrin::db
