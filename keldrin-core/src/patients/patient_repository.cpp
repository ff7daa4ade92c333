#include "keldrin/core/patients/patients.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/access_group_scope.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/name_search.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

constexpr std::string_view kSelectById = "SELECT * FROM patients WHERE id = ?";
constexpr std::string_view kJoinAccessGroup =
    "INSERT OR IGNORE INTO patient_access_groups (patient_id, group_id) SELECT ?, id FROM "
    "access_groups WHERE id = ?";
constexpr std::string_view kInsert =
    "INSERT INTO patients (id, last_name, first_name, date_of_birth, phone, email, address, "
    "referring_practitioner, notes, gender, insurance_id, created_at, updated_at, name_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdate =
    "UPDATE patients SET last_name = ?, first_name = ?, date_of_birth = ?, phone = ?, email = ?, "
    "address = ?, referring_practitioner = ?, notes = ?, gender = ?, insurance_id = ?, "
    "updated_at = ?, name_key = ? WHERE id = ? AND updated_at = ?";
constexpr std::string_view kDelete = "DELETE FROM patients WHERE id = ?";
constexpr std::string_view kDeleteIfCurrent =
    "DELETE FROM patients WHERE id = ? AND updated_at = ?";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?)";
constexpr std::string_view kTagsHead =
    "SELECT pt.patient_id AS owner_id, n.id AS id, n.name AS name FROM patient_taxonomy pt "
    "INNER JOIN taxonomy_nodes n ON n.id = pt.node_id WHERE pt.patient_id IN (";
constexpr std::string_view kTagsTail = ") ORDER BY n.name";
constexpr std::string_view kListHead =
    "SELECT p.*, COUNT(d.id) AS document_count FROM patients p LEFT JOIN documents d ON "
    "d.patient_id = p.id";
constexpr std::string_view kListTail = " GROUP BY p.id ORDER BY p.last_name ASC, p.first_name ASC";
constexpr std::string_view kCountHead = "SELECT COUNT(*) FROM patients p";
constexpr std::string_view kDocumentCountExpression =
    "(SELECT COUNT(*) FROM documents dc WHERE dc.patient_id = p.id)";
constexpr std::string_view kTaxonomyTagType = "taxonomy";

// ---- Row reading ----

// Column positions of one result, looked up by name once per statement.
struct PatientColumns {
  int id = -1, last_name = -1, first_name = -1, date_of_birth = -1, phone = -1, email = -1,
      address = -1, referring_practitioner = -1, notes = -1, gender = -1, insurance_id = -1,
      created_at = -1, updated_at = -1, document_count = -1;

  explicit PatientColumns(const Statement& row) {
    const std::pair<std::string_view, int*> names[] = {
        {"id", &id},
        {"last_name", &last_name},
        {"first_name", &first_name},
        {"date_of_birth", &date_of_birth},
        {"phone", &phone},
        {"email", &email},
        {"address", &address},
        {"referring_practitioner", &referring_practitioner},
        {"notes", &notes},
        {"gender", &gender},
        {"insurance_id", &insurance_id},
        {"created_at", &created_at},
        {"updated_at", &updated_at},
        {"document_count", &document_count},
    };
    for (int i = 0; i < row.column_count(); ++i) {
      const std::string name = row.column_name(i);
      for (const auto& [wanted, slot] : names) {
        if (*slot < 0 && name == wanted) *slot = i;
      }
    }
  }
};

using ColumnType = Statement::ColumnType;

ColumnType storage_class(const Statement& row, int column) { return row.column_type(column); }

[[noreturn]] void bad_column(std::string_view column, std::string_view problem) {
  throw AppError::database(fmt::format("patient row: column {} {}", column, problem));
}

std::string required_text(const Statement& row, int column, std::string_view name) {
  if (column < 0) bad_column(name, "is missing");
  const ColumnType type = storage_class(row, column);
  if (type == ColumnType::Null) bad_column(name, "is NULL");
  if (type != ColumnType::Text) bad_column(name, "does not hold text");
  return row.column_text(column);
}

std::optional<std::string> optional_text(const Statement& row, int column, std::string_view name) {
  if (column < 0) bad_column(name, "is missing");
  const ColumnType type = storage_class(row, column);
  if (type == ColumnType::Null) return std::nullopt;
  if (type != ColumnType::Text) bad_column(name, "does not hold text");
  return row.column_text(column);
}

records::Patient decode(const Statement& row, const PatientColumns& c) {
  records::Patient p;
  p.id = required_text(row, c.id, "id");
  p.last_name = required_text(row, c.last_name, "last_name");
  p.first_name = required_text(row, c.first_name, "first_name");
  p.date_of_birth = required_text(row, c.date_of_birth, "date_of_birth");
  p.phone = optional_text(row, c.phone, "phone");
  p.email = optional_text(row, c.email, "email");
  p.address = optional_text(row, c.address, "address");
  p.referring_practitioner = optional_text(row, c.referring_practitioner, "referring_practitioner");
  p.notes = optional_text(row, c.notes, "notes");
  p.gender = optional_text(row, c.gender, "gender");
  p.insurance_id = optional_text(row, c.insurance_id, "insurance_id");
  p.created_at = required_text(row, c.created_at, "created_at");
  p.updated_at = required_text(row, c.updated_at, "updated_at");
  if (c.document_count >= 0) {
    if (storage_class(row, c.document_count) != ColumnType::Integer) {
      bad_column("document_count", "does not hold an integer");
    }
    p.document_count = row.column_int64(c.document_count);
  }
  return p;
}

// ---- Ids, times, dates ----

// The canonical text of a UUID given in any standard form.
std::string canonical_id(std::string_view id) {
  util::UuidParse parsed = util::parse_uuid(id);
  if (!parsed) throw AppError::validation(kInvalidUuidPrefix + parsed.error);
  return std::move(parsed.canonical);
}

[[noreturn]] void throw_not_found(std::string_view id) {
  throw AppError::not_found(kPatientNotFoundPrefix + std::string(id));
}

util::UtcMillis now_millis() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The token an update writes: now, but at least 1 ms after every token it may replace. A
// token equal to the replaced one (two saves within one millisecond, or a clock stepped
// back) would let a writer holding the old token overwrite this save unnoticed. Tokens
// not in stamp form cannot equal a stamp, so they impose nothing.
std::string next_version_token(std::initializer_list<std::string_view> replaced) {
  util::UtcMillis token = now_millis();
  for (std::string_view text : replaced) {
    if (const auto stamp = util::parse_utc_millis(text)) {
      token = std::max(token, *stamp + std::chrono::milliseconds(1));
    }
  }
  return util::format_utc_millis(token);
}

bool has_visible_character(std::string_view text) {
  const std::u32string chars = util::utf8_to_utf32(text);
  return std::any_of(chars.begin(), chars.end(),
                     [](char32_t c) { return !util::is_unicode_whitespace(c); });
}

// Dates are compared as text (the date-of-birth order, age filters), which is chronological
// only in the zero-padded form: "1990-5-3" is stored as "1990-05-03".
std::string stored_date_of_birth(const std::string& requested) {
  if (!has_visible_character(requested)) return util::default_birth_date();
  if (const auto date = util::read_ymd_date(requested)) return util::format_date_text(*date);
  return requested;
}

std::optional<std::string> merged(const records::ClearableText& given,
                                  std::optional<std::string> stored) {
  return given ? *given : std::move(stored);
}

records::Patient read_one(Pool& pool, const std::string& id) {
  Connection connection = pool.acquire();
  Statement statement = connection.prepare(kSelectById);
  statement.bind(1, id);
  if (!statement.step()) throw_not_found(id);
  return decode(statement, PatientColumns(statement));
}

// ---- Listing ----

struct PageOrder {
  std::vector<SortKey> keys;
  std::vector<SqlArgKind> kinds;
};

PageOrder page_order(const std::shared_ptr<Pool>& pool, records::PatientSort sort,
                     bool descending) {
  std::vector<std::string> columns;
  std::vector<SqlArgKind> kinds;
  switch (sort) {
    case records::PatientSort::LastName:
      columns = {name_key_order_expression(pool), "p.id"};
      break;
    case records::PatientSort::FirstName:
      columns = {"p.first_name COLLATE NOCASE", "p.last_name COLLATE NOCASE", "p.id"};
      break;
    case records::PatientSort::UpdatedAt:
      columns = {"p.updated_at", "p.id"};
      break;
    case records::PatientSort::CreatedAt:
      columns = {"p.created_at", "p.id"};
      break;
    case records::PatientSort::DateOfBirth:
      columns = {"p.date_of_birth", "p.id"};
      break;
    case records::PatientSort::DocumentCount:
      columns = {std::string(kDocumentCountExpression), "p.id"};
      break;
  }
  PageOrder order;
  for (std::string& column : columns) {
    order.kinds.push_back(column == kDocumentCountExpression ? SqlArgKind::Integer
                                                             : SqlArgKind::Text);
    order.keys.push_back(SortKey{std::move(column), descending});
  }
  return order;
}

struct Accepted {
  records::Patient patient;
  std::vector<SqlArg> keys;
};

void fill_tags(const std::shared_ptr<Pool>& pool, std::vector<records::Patient*> patients) {
  if (patients.empty()) return;
  std::vector<std::string> ids;
  ids.reserve(patients.size());
  for (const records::Patient* p : patients) ids.push_back(p->id);
  auto tags = patient_repository::load_patient_tags(pool, ids);
  for (records::Patient* p : patients) {
    if (auto found = tags.find(p->id); found != tags.end()) p->tags = std::move(found->second);
  }
}

}  // namespace

records::Patient decode_patient_row(const Statement& row) {
  return decode(row, PatientColumns(row));
}

std::string patient_page_signature(records::PatientSort sort, records::SortDir dir,
                                   bool name_key_fallback) {
  std::string signature =
      fmt::format("patients:{}:{}", json::enum_text(sort), json::enum_text(dir));
  if (name_key_fallback) signature += kNameKeyFallbackSignatureSuffix;
  return signature;
}

std::string build_patient_page_query(const std::vector<SortKey>& sort_columns,
                                     const std::vector<std::string>& conditions,
                                     std::size_t fetch_size) {
  std::string sql = fmt::format("SELECT p.*, {} AS document_count", kDocumentCountExpression);
  for (std::size_t i = 0; i < sort_columns.size(); ++i) {
    sql += fmt::format(", {} AS k{}", sort_columns[i].expr, i);
  }
  sql += " FROM patients p";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  sql += " ORDER BY ";
  sql += order_by_clause(sort_columns);
  sql += fmt::format(" LIMIT {}", fetch_size);
  return sql;
}

namespace patient_repository {
namespace {

// The work of list_page, which runs it as one database call site.
records::Page<records::Patient> read_page(const std::shared_ptr<Pool>& pool,
                                          const records::PatientPageRequest& request,
                                          const AccessGroupIds& access_groups) {
  const std::size_t page_size = db::page_size(request.limit, kDefaultPageSize, kMaxPageSize);
  const records::PatientSort sort = request.sort.value_or(records::PatientSort::LastName);
  const records::SortDir dir = request.dir.value_or(records::SortDir::Asc);
  const PageOrder order = page_order(pool, sort, dir == records::SortDir::Desc);
  // The fallback puts rows without a key first, where the key order puts them among the
  // others: a position taken in one order means another place in the other, so each has its
  // own signature and a cursor of the other is refused (the list reloads) rather than
  // listing patients twice or skipping them.
  const bool name_key_fallback = order.keys.front().expr == kNameKeyFallbackExpression;
  const std::string signature = patient_page_signature(sort, dir, name_key_fallback);

  std::optional<std::vector<SqlArg>> position;
  if (request.cursor) position = page_cursor_decode(signature, *request.cursor, order.kinds);
  const std::string quick_filter = request.quick_filter.value_or(std::string());
  // Matches nothing: answered here, before its pattern could fail the statement.
  if (name_filter_exceeds_bound(quick_filter)) return records::Page<records::Patient>{};

  std::vector<std::string> base_conditions;
  std::vector<SqlArg> base_args;
  std::string group_condition;
  if (access_groups) {
    group_condition = access_group_condition("p.id", access_groups->size());
    base_conditions.push_back(group_condition);
    for (const std::string& group : *access_groups) base_args.emplace_back(group);
  }
  if (auto narrowing = name_word_condition(kPatientNameKeyColumn, quick_filter)) {
    base_conditions.push_back(std::move(narrowing->sql));
    base_args.emplace_back(std::move(narrowing->bind));
  }
  std::optional<util::NameMatcher> matcher;
  if (request.quick_filter) {
    util::NameMatcher built = util::NameMatcher::from_query(*request.quick_filter);
    if (!built.matches_everything) matcher = std::move(built);
  }
  const std::size_t fetch_size =
      matcher ? std::max(kMinFilteredBatch, 2 * page_size) : page_size + 1;

  std::vector<Accepted> accepted;
  for (bool more = true; more;) {
    std::vector<std::string> conditions = base_conditions;
    std::vector<SqlArg> args = base_args;
    if (position) {
      KeysetCondition after = keyset_page_condition(order.keys, *position);
      conditions.push_back(std::move(after.sql));
      args.insert(args.end(), std::make_move_iterator(after.args.begin()),
                  std::make_move_iterator(after.args.end()));
    }
    Connection connection = pool->acquire();
    Statement statement =
        connection.prepare(build_patient_page_query(order.keys, conditions, fetch_size));
    bind_search_arguments(statement, 1, args);
    std::optional<PatientColumns> columns;
    std::size_t rows = 0;
    while (accepted.size() <= page_size && statement.step()) {
      ++rows;
      if (!columns) columns.emplace(statement);
      std::vector<SqlArg> keys;
      keys.reserve(order.keys.size());
      for (std::size_t i = 0; i < order.keys.size(); ++i) {
        keys.push_back(read_page_key_value(statement, fmt::format("k{}", i), order.kinds[i]));
      }
      records::Patient patient = decode(statement, *columns);
      position = keys;
      if (!matcher || row_name_matches(*matcher, patient.last_name, patient.first_name)) {
        accepted.push_back(Accepted{std::move(patient), std::move(keys)});
      }
    }
    more = accepted.size() <= page_size && rows == fetch_size;
  }

  records::Page<records::Patient> page;
  if (accepted.size() > page_size) {
    accepted.resize(page_size);
    page.next_cursor = page_cursor_encode(signature, accepted.back().keys);
  }
  page.items.reserve(accepted.size());
  for (Accepted& a : accepted) page.items.push_back(std::move(a.patient));
  std::vector<records::Patient*> listed;
  for (records::Patient& p : page.items) listed.push_back(&p);
  fill_tags(pool, std::move(listed));

  if (!request.cursor && !matcher) {
    Connection connection = pool->acquire();
    Statement count =
        connection.prepare(access_groups ? fmt::format("{} WHERE {}", kCountHead, group_condition)
                                         : std::string(kCountHead));
    int index = 0;
    if (access_groups) {
      for (const std::string& group : *access_groups) count.bind(++index, group);
    }
    count.step();
    page.total =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, count.column<std::int64_t>(0)));
  }
  return page;
}

}  // namespace

records::Patient create(const std::shared_ptr<Pool>& pool,
                        const records::CreatePatientRequest& request) {
  return with_database_site("patient_repository::create", [&] {
    const std::string id = util::new_uuid_v4();
    const std::string now = util::format_utc_millis(now_millis());
    const std::string date_of_birth = stored_date_of_birth(request.date_of_birth);
    const std::string name_key = patient_name_key(request.last_name, request.first_name);
    {
      Connection connection = pool->acquire();
      Transaction transaction(connection, TransactionBehavior::Immediate);
      connection.execute(kInsert, id, request.last_name, request.first_name, date_of_birth,
                         request.phone, request.email, request.address,
                         request.referring_practitioner, request.notes, request.gender,
                         request.insurance_id, now, now, name_key);
      for (const std::string& group_id : request.join_access_group_ids) {
        // A group deleted meanwhile selects no row and adds nothing.
        connection.execute(kJoinAccessGroup, id, group_id);
      }
      transaction.commit();
    }
    return read_one(*pool, id);
  });
}

records::Patient get(const std::shared_ptr<Pool>& pool, std::string_view id) {
  return with_database_site("patient_repository::get",
                            [&] { return read_one(*pool, canonical_id(id)); });
}

records::Patient update(const std::shared_ptr<Pool>& pool,
                        const records::UpdatePatientRequest& request) {
  return with_database_site("patient_repository::update", [&] {
    const std::string id = canonical_id(request.id);
    records::Patient stored = read_one(*pool, id);

    const std::string last_name = request.last_name.value_or(stored.last_name);
    const std::string first_name = request.first_name.value_or(stored.first_name);
    const std::string date_of_birth =
        request.date_of_birth ? stored_date_of_birth(*request.date_of_birth) : stored.date_of_birth;
    const std::string token = next_version_token({stored.updated_at, request.updated_at});
    const std::string name_key = patient_name_key(last_name, first_name);

    std::int64_t changed = 0;
    {
      Connection connection = pool->acquire();
      changed = connection.execute(
          kUpdate, last_name, first_name, date_of_birth,
          merged(request.phone, std::move(stored.phone)),
          merged(request.email, std::move(stored.email)),
          merged(request.address, std::move(stored.address)),
          merged(request.referring_practitioner, std::move(stored.referring_practitioner)),
          merged(request.notes, std::move(stored.notes)),
          merged(request.gender, std::move(stored.gender)),
          merged(request.insurance_id, std::move(stored.insurance_id)), token, name_key, id,
          request.updated_at);
    }
    if (changed == 0) throw AppError::conflict(kPatientModifiedMessage);
    return read_one(*pool, id);
  });
}

void remove(const std::shared_ptr<Pool>& pool, std::string_view id_text,
            std::optional<std::string_view> expected_updated_at) {
  with_database_site("patient_repository::delete", [&] {
    const std::string id = canonical_id(id_text);
    Connection connection = pool->acquire();
    const std::int64_t deleted =
        expected_updated_at ? connection.execute(kDeleteIfCurrent, id, *expected_updated_at)
                            : connection.execute(kDelete, id);
    if (deleted > 0) return;
    const bool exists = connection.query_one<bool>(kExists, id);
    if (exists && expected_updated_at) throw AppError::conflict(kPatientModifiedMessage);
    throw_not_found(id);
  });
}

std::vector<records::Patient> list(const std::shared_ptr<Pool>& pool) {
  return with_database_site("patient_repository::list",
                            [&] { return list_with_document_counts(pool, std::nullopt); });
}

std::map<std::string, std::vector<records::Tag>> load_patient_tags(
    const std::shared_ptr<Pool>& pool, std::span<const std::string> ids) {
  return with_database_site("patient_repository::load_patient_tags", [&] {
    std::map<std::string, std::vector<records::Tag>> tags;
    if (ids.empty()) return tags;
    for_each_id_chunk(
        ids,
        [&](std::span<const std::string> chunk, std::string_view placeholders) {
          Connection connection = pool->acquire();
          Statement statement =
              connection.prepare(fmt::format("{}{}{}", kTagsHead, placeholders, kTagsTail));
          int index = 0;
          for (const std::string& id : chunk) statement.bind(++index, id);
          while (statement.step()) {
            tags[statement.column<std::string>(0)].push_back(
                records::Tag{statement.column<std::string>(1),
                             statement.column<std::string>(2),
                             std::string(kTaxonomyTagType),
                             {}});
          }
        },
        kTagChunkSize);
    return tags;
  });
}

records::Page<records::Patient> list_page(const std::shared_ptr<Pool>& pool,
                                          const records::PatientPageRequest& request,
                                          const AccessGroupIds& access_groups) {
  return with_database_site("patient_repository::list_page",
                            [&] { return read_page(pool, request, access_groups); });
}

std::vector<records::Patient> list_with_document_counts(const std::shared_ptr<Pool>& pool,
                                                        const AccessGroupIds& access_groups) {
  return with_database_site("patient_repository::list_with_document_counts", [&] {
    std::string sql(kListHead);
    if (access_groups) sql += " WHERE " + access_group_condition("p.id", access_groups->size());
    sql += kListTail;
    std::vector<records::Patient> patients;
    {
      Connection connection = pool->acquire();
      Statement statement = connection.prepare(sql);
      if (access_groups) {
        int index = 0;
        for (const std::string& group : *access_groups) statement.bind(++index, group);
      }
      std::optional<PatientColumns> columns;
      while (statement.step()) {
        if (!columns) columns.emplace(statement);
        patients.push_back(decode(statement, *columns));
      }
    }
    std::vector<records::Patient*> listed;
    for (records::Patient& p : patients) listed.push_back(&p);
    fill_tags(pool, std::move(listed));
    return patients;
  });
}

}  // namespace patient_repository
}  // namespace keldrin::db
