#include "keldrin/core/documents/documents.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/row_decoders.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

constexpr std::string_view kInsert =
    "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
    "mime_type, "
    "file_size, document_date, import_date, notes, thumbnail_filename, thumb_pipeline, "
    "preview_state, "
    "created_at, updated_at, content_sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, "
    "?, ?)";
constexpr std::string_view kSelectById = "SELECT * FROM documents WHERE id = ?";
constexpr std::string_view kListForPatient =
    "SELECT * FROM documents WHERE patient_id = ? ORDER BY document_date DESC, created_at DESC";
constexpr std::string_view kCountForPatient = "SELECT COUNT(*) FROM documents WHERE patient_id = ?";
constexpr std::string_view kModelIdByStoredName =
    "SELECT id FROM documents WHERE patient_id = ? AND stored_filename = ? AND lower(file_type) IN "
    "('stl', 'ply') "
    "LIMIT 2";
constexpr std::string_view kIdByStoredName =
    "SELECT id FROM documents WHERE patient_id = ? AND stored_filename = ? LIMIT 2";
constexpr std::string_view kPageHead = "SELECT * FROM documents WHERE patient_id = ?";
constexpr std::string_view kSetPreviewState =
    "UPDATE documents SET preview_state = ?1 WHERE id = ?2 AND preview_state = ?3";
constexpr std::string_view kUpdate =
    "UPDATE documents SET document_date = ?, notes = ?, updated_at = ? WHERE id = ? AND updated_at "
    "= ?";
constexpr std::string_view kDelete = "DELETE FROM documents WHERE id = ?";
constexpr std::string_view kDeleteIfCurrent =
    "DELETE FROM documents WHERE id = ? AND updated_at = ?";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM documents WHERE id = ?)";

constexpr std::string_view kInvalidUuidPrefix = "Invalid UUID: ";

// The gallery order; `idx_documents_patient_date` holds exactly these keys after the
// patient, so a page is one index range walk.
const std::vector<SortKey>& page_keys() {
  static const std::vector<SortKey> keys = {
      {"document_date", true}, {"created_at", true}, {"id", false}};
  return keys;
}
const std::vector<SqlArgKind> kPageKinds = {SqlArgKind::Text, SqlArgKind::Text, SqlArgKind::Text};

std::string canonical_id(std::string_view id) {
  util::UuidParse parsed = util::parse_uuid(id);
  if (!parsed) throw AppError::validation(std::string(kInvalidUuidPrefix) + parsed.error);
  return std::move(parsed.canonical);
}

[[noreturn]] void throw_not_found(std::string_view id) {
  throw AppError::not_found(kDocumentNotFoundPrefix + std::string(id));
}

std::vector<records::Document> decode_all(Statement& statement) {
  std::vector<records::Document> documents;
  for (const ResultRow& row : read_result_rows(statement))
    documents.push_back(decode_document_row(row));
  return documents;
}

records::Document read_one(Pool& pool, const std::string& id) {
  Connection connection = pool.acquire();
  Statement statement = connection.prepare(kSelectById);
  statement.bind(1, id);
  std::vector<records::Document> found = decode_all(statement);
  if (found.empty()) throw_not_found(id);
  return std::move(found.front());
}

// At most two ids of the patient's documents stored under the name (the LIMIT 2 tells
// "one" from "more than one" without reading further).
std::vector<std::string> ids_by_name(Pool& pool, std::string_view sql, std::string_view patient_id,
                                     std::string_view stored_filename) {
  Connection connection = pool.acquire();
  Statement statement = connection.prepare(sql);
  statement.bind_all(patient_id, stored_filename);
  std::vector<std::string> ids;
  while (statement.step()) ids.push_back(statement.column<std::string>(0));
  return ids;
}

}  // namespace

bool is_image_extension(std::string_view file_type) {
  static constexpr std::array<std::string_view, 7> kImageTypes = {"jpg", "jpeg", "png", "bmp",
                                                                  "tif", "tiff", "webp"};
  std::string lower(file_type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return std::find(kImageTypes.begin(), kImageTypes.end(), lower) != kImageTypes.end();
}

namespace document_repository {

void create(Connection& connection, std::string_view id, const NewDocument& document,
            std::optional<std::string_view> content_sha256, const Clock& clock) {
  with_database_site("document_repository::create", [&] {
    const std::string canonical = canonical_id(id);
    const std::string now = util::format_utc_millis(clock());
    const bool image = is_image_extension(document.file_type);
    const std::int64_t thumb_pipeline = image && !document.thumbnail_filename ? 0 : 1;
    const std::int64_t preview_state = image ? kPreviewPending : kPreviewNotNeeded;
    Statement insert = connection.prepare(kInsert);
    insert.bind_all(canonical, document.patient_id, document.original_filename,
                    document.stored_filename, document.file_type, document.mime_type,
                    document.file_size, document.document_date, document.import_date,
                    document.thumbnail_filename, thumb_pipeline, preview_state, now, now,
                    content_sha256);
    insert.execute();
  });
}

records::Document create_in_transaction(const std::shared_ptr<Pool>& pool, std::string_view id,
                                        const NewDocument& document,
                                        std::optional<std::string_view> content_sha256,
                                        const Clock& clock) {
  return with_database_site("document_repository::create_in_transaction", [&] {
    const std::string canonical = canonical_id(id);
    {
      Connection connection = pool->acquire();
      Transaction transaction(connection, TransactionBehavior::Immediate);
      create(connection, canonical, document, content_sha256, clock);
      transaction.commit();
    }
    return read_one(*pool, canonical);
  });
}

records::Document create_with_new_id(const std::shared_ptr<Pool>& pool, const NewDocument& document,
                                     const Clock& clock) {
  return with_database_site("document_repository::create_with_new_id", [&] {
    return create_in_transaction(pool, util::new_uuid_v4(), document, std::nullopt, clock);
  });
}

records::Document get(const std::shared_ptr<Pool>& pool, std::string_view id) {
  return with_database_site("document_repository::get",
                            [&] { return read_one(*pool, canonical_id(id)); });
}

std::vector<records::Document> list_for_patient(const std::shared_ptr<Pool>& pool,
                                                std::string_view patient_id) {
  return with_database_site("document_repository::list_for_patient", [&] {
    Connection connection = pool->acquire();
    Statement statement = connection.prepare(kListForPatient);
    statement.bind(1, patient_id);
    return decode_all(statement);
  });
}

std::int64_t count_for_patient(const std::shared_ptr<Pool>& pool, std::string_view patient_id) {
  return with_database_site("document_repository::count_for_patient", [&] {
    Connection connection = pool->acquire();
    return connection.query_one<std::int64_t>(kCountForPatient, patient_id);
  });
}

std::string model_id_by_stored_name(const std::shared_ptr<Pool>& pool, std::string_view patient_id,
                                    std::string_view stored_filename) {
  return with_database_site("document_repository::model_id_by_stored_name", [&] {
    std::vector<std::string> ids =
        ids_by_name(*pool, kModelIdByStoredName, patient_id, stored_filename);
    if (ids.empty()) throw AppError::not_found(kModelSourceMissingMessage);
    if (ids.size() > 1) throw AppError::conflict(kModelSourceAmbiguousMessage);
    return std::move(ids.front());
  });
}

std::string id_by_stored_name(const std::shared_ptr<Pool>& pool, std::string_view patient_id,
                              std::string_view stored_filename) {
  return with_database_site("document_repository::id_by_stored_name", [&] {
    std::vector<std::string> ids = ids_by_name(*pool, kIdByStoredName, patient_id, stored_filename);
    if (ids.empty()) throw AppError::not_found(kStoredNameMissingMessage);
    if (ids.size() > 1) throw AppError::conflict(kStoredNameAmbiguousMessage);
    return std::move(ids.front());
  });
}

std::string list_page_rows(bool with_cursor, std::size_t row_limit) {
  std::string sql(kPageHead);
  if (with_cursor) {
    // Only the text of the condition is wanted here; its values are bound by the caller.
    const std::vector<SqlArg> placeholders(page_keys().size(), SqlArg(std::string()));
    sql += " AND ";
    sql += keyset_page_condition(page_keys(), placeholders).sql;
  }
  sql += " ORDER BY ";
  sql += order_by_clause(page_keys());
  sql += fmt::format(" LIMIT {}", row_limit);
  return sql;
}

records::Page<records::Document> list_page(const std::shared_ptr<Pool>& pool,
                                           std::string_view patient_id,
                                           std::optional<std::string_view> cursor,
                                           std::optional<std::uint32_t> limit) {
  return with_database_site("document_repository::list_page", [&] {
    const std::size_t size = page_size(limit, kDefaultPageSize, kMaxPageSize);
    std::vector<SqlArg> args = {SqlArg(std::string(patient_id))};
    if (cursor) {
      const std::vector<SqlArg> after = page_cursor_decode(kPageListKey, *cursor, kPageKinds);
      KeysetCondition condition = keyset_page_condition(page_keys(), after);
      args.insert(args.end(), std::make_move_iterator(condition.args.begin()),
                  std::make_move_iterator(condition.args.end()));
    }

    records::Page<records::Document> page;
    {
      Connection connection = pool->acquire();
      Statement statement = connection.prepare(list_page_rows(cursor.has_value(), size + 1));
      bind_search_arguments(statement, 1, args);
      page.items = decode_all(statement);
    }
    if (page.items.size() > size) {
      page.items.resize(size);
      const records::Document& last = page.items.back();
      page.next_cursor = page_cursor_encode(
          kPageListKey, {SqlArg(last.document_date), SqlArg(last.created_at), SqlArg(last.id)});
    }
    if (!cursor) {
      page.total = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, count_for_patient(pool, patient_id)));
    }
    return page;
  });
}

void set_preview_state(const std::shared_ptr<Pool>& pool, std::string_view id, std::int64_t state) {
  with_database_site("document_repository::set_preview_state", [&] {
    Connection connection = pool->acquire();
    connection.execute(kSetPreviewState, state, id, kPreviewPending);
  });
}

records::Document update(const std::shared_ptr<Pool>& pool,
                         const records::UpdateDocumentRequest& request, const Clock& clock) {
  return with_database_site("document_repository::update", [&] {
    const std::string id = canonical_id(request.id);
    // Dates are compared as text by the gallery order and cut to their first ten characters
    // by the visit numbering; only the stamp form keeps both right.
    if (request.document_date && !util::parse_utc_millis(*request.document_date)) {
      throw AppError::validation(kInvalidDocumentDateMessage);
    }
    records::Document stored = read_one(*pool, id);

    const RowToken token = next_row_token(clock, stored.updated_at);
    // An unreadable stored token cannot equal a clock reading, so the reading is safe to
    // store; a token at the end of the stamp range has no later stamp to move to.
    if (token.fault == RowTokenFault::CannotAdvance)
      throw AppError::validation(kDocumentTokenExhaustedMessage);

    const std::string& date = request.document_date ? *request.document_date : stored.document_date;
    std::optional<std::string> notes = std::move(stored.notes);
    if (request.notes) {
      const std::optional<std::string>& given = *request.notes;
      notes = given && !given->empty() ? given : std::nullopt;
    }

    std::int64_t changed = 0;
    {
      Connection connection = pool->acquire();
      changed = connection.execute(kUpdate, date, notes, token.text, id, request.updated_at);
    }
    if (changed == 0) throw AppError::conflict(kDocumentModifiedMessage);
    return read_one(*pool, id);
  });
}

void remove(const std::shared_ptr<Pool>& pool, std::string_view id_text,
            std::optional<std::string_view> expected_updated_at) {
  with_database_site("document_repository::remove", [&] {
    const std::string id = canonical_id(id_text);
    Connection connection = pool->acquire();
    const std::int64_t deleted =
        expected_updated_at ? connection.execute(kDeleteIfCurrent, id, *expected_updated_at)
                            : connection.execute(kDelete, id);
    if (deleted > 0) return;
    if (expected_updated_at && connection.query_one<bool>(kExists, id)) {
      throw AppError::conflict(kDocumentModifiedMessage);
    }
    throw_not_found(id);
  });
}

}  // namespace document_repository
}  // namespace keldrin::db
