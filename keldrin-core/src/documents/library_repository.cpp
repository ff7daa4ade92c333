#include <algorithm>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/library_documents.hpp"
#include "keldrin/core/documents/library_rows.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

// Every column of the table plus the number of its patient links.
constexpr char kCountingSelect[] =
    "SELECT ld.*, COUNT(ldp.patient_id) AS link_count FROM library_documents ld "
    "LEFT JOIN library_document_patients ldp ON ldp.library_document_id = ld.id";
constexpr char kListOrder[] = " ORDER BY ld.title COLLATE NOCASE ASC, ld.created_at DESC";
constexpr char kPageSelect[] =
    "SELECT ld.*, (SELECT COUNT(*) FROM library_document_patients ldp "
    "WHERE ldp.library_document_id = ld.id) AS link_count FROM library_documents ld";
constexpr char kExistsSql[] = "SELECT EXISTS(SELECT 1 FROM library_documents WHERE id = ?)";
// SQLITE_CONSTRAINT_FOREIGNKEY: a parent row is gone.
constexpr int kForeignKeyViolation = 787;

// Library ids arrive in any usual UUID form and are stored lower-case hyphenated; text that
// is no UUID is looked up as it is and simply matches nothing.
std::string library_id(std::string_view id) {
  return util::canonical_uuid(id).value_or(std::string(id));
}

[[noreturn]] void throw_not_found(std::string_view id) {
  throw AppError::not_found("Library document not found: " + std::string(id));
}

std::vector<records::LibraryDocument> decode_all(Statement& statement) {
  std::vector<records::LibraryDocument> documents;
  for (const ResultRow& row : read_result_rows(statement))
    documents.push_back(decode_library_document_row(row));
  return documents;
}

std::unordered_map<std::string, std::vector<std::string>> load_taxonomy_on(
    Connection& connection, std::span<const std::string> ids) {
  std::unordered_map<std::string, std::vector<std::string>> nodes;
  for_each_id_chunk(
      ids,
      [&](std::span<const std::string> chunk, std::string_view placeholders) {
        Statement statement = connection.prepare(
            "SELECT library_document_id, node_id FROM library_document_taxonomy WHERE "
            "library_document_id IN (" +
            std::string(placeholders) + ") ORDER BY node_id");
        int index = 0;
        for (const std::string& id : chunk) statement.bind(++index, id);
        // One document's rows all come from one chunk, so each list stays ascending.
        while (statement.step())
          nodes[statement.column<std::string>(0)].push_back(statement.column<std::string>(1));
      },
      kLibraryTaxonomyChunk);
  return nodes;
}

void attach_taxonomy_on(Connection& connection, std::vector<records::LibraryDocument>& documents) {
  std::vector<std::string> ids;
  ids.reserve(documents.size());
  for (const records::LibraryDocument& document : documents) ids.push_back(document.id);
  auto nodes = load_taxonomy_on(connection, ids);
  for (records::LibraryDocument& document : documents) {
    auto found = nodes.find(document.id);
    document.taxonomy_node_ids =
        found == nodes.end() ? std::vector<std::string>{} : std::move(found->second);
  }
}

records::LibraryDocument get_on(Connection& connection, const std::string& id) {
  Statement statement =
      connection.prepare(std::string(kCountingSelect) + " WHERE ld.id = ? GROUP BY ld.id");
  statement.bind(1, id);
  std::vector<records::LibraryDocument> found = decode_all(statement);
  if (found.empty()) throw_not_found(id);
  attach_taxonomy_on(connection, found);
  return std::move(found.front());
}

bool exists_on(Connection& connection, const std::string& id) {
  return connection.query_one<bool>(kExistsSql, id);
}

}  // namespace

namespace library_repository {

std::optional<records::LibraryDocument> find_by_hash(Pool& pool, std::string_view content_hash) {
  return with_database_site(
      "library_repository::find_by_hash", [&]() -> std::optional<records::LibraryDocument> {
        Connection connection = pool.acquire();
        Statement statement =
            connection.prepare("SELECT * FROM library_documents WHERE content_hash = ? LIMIT 1");
        statement.bind(1, content_hash);
        std::vector<records::LibraryDocument> found = decode_all(statement);
        if (found.empty()) return std::nullopt;
        return std::move(found.front());
      });
}

records::LibraryDocument get(Pool& pool, std::string_view id) {
  return with_database_site("library_repository::get", [&] {
    Connection connection = pool.acquire();
    return get_on(connection, library_id(id));
  });
}

std::vector<records::LibraryDocument> list(Pool& pool) {
  return with_database_site("library_repository::list", [&] {
    Connection connection = pool.acquire();
    Statement statement =
        connection.prepare(std::string(kCountingSelect) + " GROUP BY ld.id" + kListOrder);
    std::vector<records::LibraryDocument> documents = decode_all(statement);
    attach_taxonomy_on(connection, documents);
    return documents;
  });
}

std::vector<records::LibraryDocument> list_for_patient(Pool& pool, std::string_view patient_id) {
  return with_database_site("library_repository::list_for_patient", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(
        std::string("SELECT ld.*, 0 AS link_count FROM library_documents ld "
                    "INNER JOIN library_document_patients ldp ON ldp.library_document_id = ld.id "
                    "WHERE ldp.patient_id = ?") +
        kListOrder);
    statement.bind(1, patient_id);
    std::vector<records::LibraryDocument> documents = decode_all(statement);
    attach_taxonomy_on(connection, documents);
    return documents;
  });
}

std::vector<std::string> search_text(Pool& pool, std::string_view text) {
  return with_database_site("library_repository::search_text", [&]() -> std::vector<std::string> {
    std::string needle(util::trim_white_space(text));
    if (needle.empty()) return {};
    // The database's LOWER folds ASCII letters only; fold the needle the same way so that
    // both sides agree.
    for (char& c : needle) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::optional<std::string> pattern = contains_like_pattern(needle);
    if (!pattern) return {};  // longer than any text searched for: matches nothing
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(
        "SELECT id FROM library_documents WHERE extracted_text IS NOT NULL "
        "AND LOWER(extracted_text) LIKE ? ESCAPE '\\' ORDER BY title COLLATE NOCASE ASC");
    statement.bind(1, *pattern);
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.column<std::string>(0));
    return ids;
  });
}

records::LibraryDocument create(Pool& pool, const NewLibraryDocument& document) {
  return with_database_site("library_repository::create", [&] {
    std::string id = util::new_uuid_v4();
    if (document.id) {
      const util::UuidParse parsed = util::parse_uuid(*document.id);
      if (!parsed.ok()) throw AppError::validation("Invalid UUID: " + parsed.error);
      id = parsed.canonical;
    }
    const std::string now = util::format_utc_millis(system_clock()());
    Connection connection = pool.acquire();
    {
      Transaction transaction(connection, TransactionBehavior::Immediate);
      connection.execute(
          "INSERT INTO library_documents (id, title, original_filename, stored_filename, "
          "file_type, mime_type, "
          "file_size, content_hash, notes, thumbnail_filename, thumb_pipeline, created_at, "
          "updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)",
          id, document.title, document.original_filename, document.stored_filename,
          document.file_type, document.mime_type, document.file_size, document.content_hash,
          document.thumbnail_filename, document.thumb_pipeline, now, now);
      transaction.commit();
    }
    return get_on(connection, id);
  });
}

records::LibraryDocument update(Pool& pool, std::string_view id,
                                std::string_view expected_updated_at,
                                const std::optional<std::string>& title,
                                const std::optional<std::optional<std::string>>& notes) {
  return with_database_site("library_repository::update", [&] {
    const util::UuidParse parsed = util::parse_uuid(id);
    if (!parsed.ok()) throw AppError::validation("Invalid UUID: " + parsed.error);
    Connection connection = pool.acquire();
    const records::LibraryDocument current = get_on(connection, parsed.canonical);

    std::string new_title = current.title;
    if (title) {
      new_title = std::string(util::trim_white_space(*title));
      if (new_title.empty()) throw AppError::validation(std::string(kLibraryTitleEmptyText));
    }
    const std::optional<std::string> new_notes = notes ? *notes : current.notes;
    // The write only lands while the stored token equals the expected one, so advancing the
    // expected token is advancing the stored one. A token that cannot be read or advanced
    // gives way to the clock's reading, which still differs from it.
    const std::string token = next_row_token(system_clock(), expected_updated_at).text;

    const std::int64_t changed = connection.execute(
        "UPDATE library_documents SET title = ?, notes = ?, updated_at = ? WHERE id = ? AND "
        "updated_at = ?",
        new_title, new_notes, token, parsed.canonical, expected_updated_at);
    if (changed == 0) throw AppError::conflict(std::string(kLibraryDocumentModifiedText));
    return get_on(connection, parsed.canonical);
  });
}

records::LibraryDocument update(Pool& pool, const records::UpdateLibraryDocumentRequest& request) {
  return with_database_site("library_repository::update", [&] {
    return update(pool, request.id, request.updated_at, request.title, request.notes);
  });
}

void remove(Pool& pool, std::string_view id,
            const std::optional<std::string>& expected_updated_at) {
  with_database_site("library_repository::remove", [&] {
    const std::string key = library_id(id);
    Connection connection = pool.acquire();
    const std::int64_t deleted =
        expected_updated_at
            ? connection.execute("DELETE FROM library_documents WHERE id = ? AND updated_at = ?",
                                 key, *expected_updated_at)
            : connection.execute("DELETE FROM library_documents WHERE id = ?", key);
    if (deleted > 0) return;
    if (!expected_updated_at || !exists_on(connection, key)) throw_not_found(key);
    throw AppError::conflict(std::string(kLibraryDocumentModifiedText));
  });
}

void link_patient(Pool& pool, std::string_view library_document_id, std::string_view patient_id) {
  with_database_site("library_repository::link_patient", [&] {
    const std::string key = library_id(library_document_id);
    Connection connection = pool.acquire();
    if (!exists_on(connection, key)) throw_not_found(key);
    if (!connection.query_one<bool>("SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?)",
                                    patient_id)) {
      throw AppError::not_found("Patient not found: " + std::string(patient_id));
    }
    try {
      connection.execute(
          "INSERT OR IGNORE INTO library_document_patients (library_document_id, patient_id, "
          "created_at) "
          "VALUES (?, ?, ?)",
          key, patient_id, util::format_utc_millis(system_clock()()));
    } catch (const AppError& error) {
      // One of the two rows went away after the checks above.
      if (database_error_code(error) == kForeignKeyViolation) {
        throw AppError::not_found(std::string(kLibraryLinkVanishedText));
      }
      throw;
    }
  });
}

void unlink_patient(Pool& pool, std::string_view library_document_id, std::string_view patient_id) {
  with_database_site("library_repository::unlink_patient", [&] {
    Connection connection = pool.acquire();
    connection.execute(
        "DELETE FROM library_document_patients WHERE library_document_id = ? AND patient_id = ?",
        library_id(library_document_id), patient_id);
  });
}

std::unordered_map<std::string, std::vector<std::string>> load_taxonomy(
    Pool& pool, std::span<const std::string> ids) {
  if (ids.empty()) return {};
  return with_database_site("library_repository::load_taxonomy", [&] {
    Connection connection = pool.acquire();
    return load_taxonomy_on(connection, ids);
  });
}

void attach_taxonomy(Pool& pool, std::vector<records::LibraryDocument>& documents) {
  with_database_site("library_repository::attach_taxonomy", [&] {
    if (documents.empty()) return;
    Connection connection = pool.acquire();
    attach_taxonomy_on(connection, documents);
  });
}

std::vector<SortKey> page_order() {
  return {{"ld.title COLLATE NOCASE", false}, {"ld.created_at", true}, {"ld.id", false}};
}

records::Page<records::LibraryDocument> list_page(Pool& pool,
                                                  const std::optional<std::string>& cursor,
                                                  std::optional<std::uint32_t> limit) {
  return with_database_site("library_repository::list_page", [&] {
    const std::uint32_t size = page_size(limit, kLibraryPageDefaultSize, kLibraryPageMaxSize);
    const std::vector<SortKey> keys = page_order();
    std::string sql = kPageSelect;
    KeysetCondition after;
    if (cursor) {
      const std::vector<SqlArg> values = page_cursor_decode(
          kLibraryPageListKey, *cursor, {SqlArgKind::Text, SqlArgKind::Text, SqlArgKind::Text});
      after = keyset_page_condition(keys, values);
      sql += " WHERE " + after.sql;
    }
    sql += " ORDER BY " + order_by_clause(keys) + " LIMIT ?";

    Connection connection = pool.acquire();
    Statement statement = connection.prepare(sql);
    const int limit_index = bind_search_arguments(statement, 1, after.args);
    statement.bind(limit_index, static_cast<std::int64_t>(size) + 1);

    records::Page<records::LibraryDocument> page;
    page.items = decode_all(statement);
    if (page.items.size() > size) {
      page.items.resize(size);
      const records::LibraryDocument& last = page.items.back();
      page.next_cursor =
          page_cursor_encode(kLibraryPageListKey, {last.title, last.created_at, last.id});
    }
    if (!cursor) {
      const std::int64_t total =
          connection.query_one<std::int64_t>("SELECT COUNT(*) FROM library_documents");
      page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0));
    }
    attach_taxonomy_on(connection, page.items);
    return page;
  });
}

}  // namespace library_repository
}  // namespace keldrin::db
