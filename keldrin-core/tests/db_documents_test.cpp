#include "keldrin/core/documents/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/row_decoders.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::db {
namespace {

namespace repo = document_repository;
using documenttest::add_patient;
using documenttest::error_of;
using documenttest::FixedClock;
using documenttest::new_document;
using records::Document;
using records::UpdateDocumentRequest;

class DbDocuments : public ::testing::Test {
 protected:
  testing::TempVault vault;
  const std::shared_ptr<Pool>& pool() { return vault.pool(); }

  struct StoredExtras {
    std::int64_t thumb_pipeline;
    std::int64_t tagging_version;
    std::optional<std::string> content_sha256;
  };
  StoredExtras extras(const std::string& id) {
    Connection c = pool()->acquire();
    Statement s = c.prepare(
        "SELECT thumb_pipeline, tagging_version, content_sha256 FROM documents WHERE id = ?");
    s.bind(1, id);
    EXPECT_TRUE(s.step());
    return {s.column<std::int64_t>(0), s.column<std::int64_t>(1),
            s.column<std::optional<std::string>>(2)};
  }
  std::int64_t rows(const std::string& sql, const std::string& arg) {
    Connection c = pool()->acquire();
    return c.query_one<std::int64_t>(sql, arg);
  }
};

TEST_F(DbDocuments, CreateSetsPreviewAndThumbnailStatesByType) {
  struct Case {
    std::string file_type;
    bool with_thumbnail;
    std::int64_t preview_state;
    std::int64_t thumb_pipeline;
  };
  const std::vector<Case> cases = {
      {"JPG", false, 0, 0}, {"jpg", true, 0, 1},   {"WebP", false, 0, 0}, {"tiff", true, 0, 1},
      {"bmp", false, 0, 0}, {"pdf", false, 2, 1},  {"pdf", true, 2, 1},   {"stl", false, 2, 1},
      {"mp4", false, 2, 1}, {"jpgx", false, 2, 1}, {"", false, 2, 1},
  };
  const std::string patient = add_patient(*pool());
  FixedClock at("2024-05-01T12:00:00.123Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_type + (c.with_thumbnail ? " with thumbnail" : ""));
    NewDocument input = new_document(patient, c.file_type);
    if (c.with_thumbnail) input.thumbnail_filename = "thumb.jpg";
    const std::string digest(64, 'a');
    const Document d =
        repo::create_in_transaction(pool(), util::new_uuid_v4(), input, digest, at.clock());
    EXPECT_EQ(d.preview_state, c.preview_state);
    EXPECT_EQ(d.created_at, "2024-05-01T12:00:00.123Z");
    EXPECT_EQ(d.updated_at, d.created_at);
    EXPECT_EQ(d.notes, std::nullopt);
    EXPECT_EQ(d.thumbnail_filename, input.thumbnail_filename);
    EXPECT_EQ(d.file_size, 1234);
    const StoredExtras stored = extras(d.id);
    EXPECT_EQ(stored.thumb_pipeline, c.thumb_pipeline);
    EXPECT_EQ(stored.tagging_version, 0);
    EXPECT_EQ(stored.content_sha256, digest);
  }
}

TEST_F(DbDocuments, CreateNormalisesIdAndRollsBackOnFailure) {
  const std::string patient = add_patient(*pool());
  const std::string id = util::new_uuid_v4();
  std::string braced = "{" + id + "}";
  std::transform(braced.begin(), braced.end(), braced.begin(), ::toupper);
  const Document d =
      repo::create_in_transaction(pool(), braced, new_document(patient), std::nullopt);
  EXPECT_EQ(d.id, id);
  EXPECT_EQ(extras(id).content_sha256, std::nullopt);

  const Document fresh = repo::create_with_new_id(pool(), new_document(patient, "pdf"));
  EXPECT_TRUE(util::is_canonical_uuid(fresh.id));

  // A patient that does not exist fails the foreign key: nothing is left behind.
  const AppError error = error_of([&] {
    repo::create_in_transaction(pool(), util::new_uuid_v4(), new_document(util::new_uuid_v4()),
                                std::nullopt);
  });
  EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
  EXPECT_NE(error.message().find("FOREIGN KEY"), std::string::npos) << error.message();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM documents WHERE patient_id <> ?", patient), 0);

  EXPECT_EQ(error_of([&] {
              repo::create_in_transaction(pool(), "not-a-uuid", new_document(patient),
                                          std::nullopt);
            }).kind(),
            ErrorKind::ValidationError);
  EXPECT_EQ(repo::count_for_patient(pool(), patient), 2);
}

TEST_F(DbDocuments, UpdateMergesFieldsAndAlwaysAdvancesTheToken) {
  const std::string patient = add_patient(*pool());
  FixedClock clock("2024-05-01T12:00:00.000Z");
  Document d = repo::create_in_transaction(pool(), util::new_uuid_v4(), new_document(patient),
                                           std::nullopt, clock.clock());

  // Notes set, then kept when not given, then cleared by "" and by the explicit clear.
  UpdateDocumentRequest set{d.id, std::nullopt, std::optional<std::string>("caries 26"),
                            d.updated_at};
  d = repo::update(pool(), set, clock.clock());
  EXPECT_EQ(d.notes, "caries 26");
  // Same millisecond: the token still moves, by exactly 1 ms.
  EXPECT_EQ(d.updated_at, "2024-05-01T12:00:00.001Z");

  const std::string before_keep = d.updated_at;
  d = repo::update(pool(), UpdateDocumentRequest{d.id, std::nullopt, std::nullopt, d.updated_at},
                   clock.clock());
  EXPECT_EQ(d.notes, "caries 26");
  EXPECT_EQ(d.document_date, "2024-03-05T10:00:00.000Z");
  EXPECT_GT(d.updated_at, before_keep);

  // The token of the save before is spent: a writer still holding it conflicts.
  const AppError stale = error_of([&] {
    repo::update(pool(), UpdateDocumentRequest{d.id, std::nullopt, std::nullopt, before_keep},
                 clock.clock());
  });
  EXPECT_EQ(stale.kind(), ErrorKind::Conflict);
  EXPECT_EQ(stale.message(), kDocumentModifiedMessage);

  d = repo::update(
      pool(),
      UpdateDocumentRequest{d.id, std::nullopt, std::optional<std::string>(""), d.updated_at},
      clock.clock());
  EXPECT_EQ(d.notes, std::nullopt);
  d = repo::update(
      pool(),
      UpdateDocumentRequest{d.id, std::nullopt, std::optional<std::string>("x"), d.updated_at},
      clock.clock());
  UpdateDocumentRequest clear{
      d.id, std::nullopt, std::optional<std::optional<std::string>>(std::in_place), d.updated_at};
  d = repo::update(pool(), clear, clock.clock());
  EXPECT_EQ(d.notes, std::nullopt);

  // The clock stepped back a day: the token still moves forward from the stored one.
  const std::string stored = d.updated_at;
  clock.now -= std::chrono::hours(24);
  std::string upper = d.id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  d = repo::update(
      pool(),
      UpdateDocumentRequest{upper, std::string("2023-12-24T09:30:00.000Z"), std::nullopt, stored},
      clock.clock());
  EXPECT_EQ(util::parse_utc_millis(d.updated_at),
            util::parse_utc_millis(stored).value() + std::chrono::milliseconds(1));
  EXPECT_EQ(d.document_date, "2023-12-24T09:30:00.000Z");
  EXPECT_EQ(d.id, util::canonical_uuid(upper));

  // A clock ahead of the stored token is taken as it is.
  clock.now += std::chrono::hours(48);
  d = repo::update(pool(), UpdateDocumentRequest{d.id, std::nullopt, std::nullopt, d.updated_at},
                   clock.clock());
  EXPECT_EQ(d.updated_at, util::format_utc_millis(clock.now));
}

TEST_F(DbDocuments, UpdateRefusesBadInputAndChangesNothing) {
  const std::string patient = add_patient(*pool());
  const Document d =
      repo::create_in_transaction(pool(), util::new_uuid_v4(), new_document(patient), std::nullopt);
  const std::string missing = util::new_uuid_v4();
  struct Case {
    std::string name;
    UpdateDocumentRequest request;
    ErrorKind kind;
    std::string message;
  };
  auto with_date = [&](std::string date) {
    return UpdateDocumentRequest{d.id, std::move(date), std::nullopt, d.updated_at};
  };
  const std::vector<Case> cases = {
      {"date only", with_date("2024-03-05"), ErrorKind::ValidationError,
       kInvalidDocumentDateMessage},
      {"space separator", with_date("2024-03-05 10:00:00.000Z"), ErrorKind::ValidationError,
       kInvalidDocumentDateMessage},
      {"no milliseconds", with_date("2024-03-05T10:00:00Z"), ErrorKind::ValidationError,
       kInvalidDocumentDateMessage},
      {"no calendar day", with_date("2024-02-30T10:00:00.000Z"), ErrorKind::ValidationError,
       kInvalidDocumentDateMessage},
      {"free text", with_date("yesterday"), ErrorKind::ValidationError,
       kInvalidDocumentDateMessage},
      {"empty", with_date(""), ErrorKind::ValidationError, kInvalidDocumentDateMessage},
      {"stale token",
       UpdateDocumentRequest{d.id, std::nullopt, std::nullopt, "2000-01-01T00:00:00.000Z"},
       ErrorKind::Conflict, kDocumentModifiedMessage},
      {"missing row", UpdateDocumentRequest{missing, std::nullopt, std::nullopt, d.updated_at},
       ErrorKind::NotFound, kDocumentNotFoundPrefix + missing},
      {"bad id", UpdateDocumentRequest{"12345", std::nullopt, std::nullopt, d.updated_at},
       ErrorKind::ValidationError,
       "Invalid UUID: invalid length: expected length 32 for simple format, found 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = error_of([&] { repo::update(pool(), c.request, system_clock()); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(repo::get(pool(), d.id), d);
  }
}

TEST_F(DbDocuments, DeleteChecksTheTokenWhenGiven) {
  const std::string patient = add_patient(*pool());
  const Document d =
      repo::create_in_transaction(pool(), util::new_uuid_v4(), new_document(patient), std::nullopt);

  const AppError stale = error_of([&] { repo::remove(pool(), d.id, "2000-01-01T00:00:00.000Z"); });
  EXPECT_EQ(stale.kind(), ErrorKind::Conflict);
  EXPECT_EQ(stale.message(), kDocumentModifiedMessage);
  EXPECT_EQ(repo::count_for_patient(pool(), patient), 1);

  repo::remove(pool(), d.id, d.updated_at);
  EXPECT_EQ(repo::count_for_patient(pool(), patient), 0);

  for (const std::optional<std::string_view> token :
       {std::optional<std::string_view>(d.updated_at), std::optional<std::string_view>()}) {
    const AppError gone = error_of([&] { repo::remove(pool(), d.id, token); });
    EXPECT_EQ(gone.kind(), ErrorKind::NotFound);
    EXPECT_EQ(gone.message(), kDocumentNotFoundPrefix + d.id);
  }
  const AppError get_gone = error_of([&] { repo::get(pool(), d.id); });
  EXPECT_EQ(get_gone.message(), kDocumentNotFoundPrefix + d.id);

  const Document other = repo::create_with_new_id(pool(), new_document(patient));
  repo::remove(pool(), other.id);
  EXPECT_EQ(repo::count_for_patient(pool(), patient), 0);
}

// Same date and same creation time for all: only the id tells them apart.
TEST_F(DbDocuments, PagesOfDocumentsSharingDatesNeitherRepeatNorLose) {
  const std::string patient = add_patient(*pool());
  const std::string neighbour = add_patient(*pool());
  FixedClock clock("2024-05-01T12:00:00.000Z");
  std::set<std::string> created;
  {
    Connection c = pool()->acquire();
    Transaction t(c, TransactionBehavior::Immediate);
    for (int i = 0; i < 250; ++i) {
      const std::string id = util::new_uuid_v4();
      repo::create(c, id, new_document(patient), std::nullopt, clock.clock());
      created.insert(id);
    }
    repo::create(c, util::new_uuid_v4(), new_document(neighbour), std::nullopt, clock.clock());
    t.commit();
  }

  std::vector<std::size_t> sizes;
  std::vector<std::optional<std::uint64_t>> totals;
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  do {
    const records::Page<Document> page = repo::list_page(
        pool(), patient, cursor ? std::optional<std::string_view>(*cursor) : std::nullopt, 100);
    sizes.push_back(page.items.size());
    totals.push_back(page.total);
    for (const Document& d : page.items) seen.push_back(d.id);
    cursor = page.next_cursor;
  } while (cursor && sizes.size() < 10);

  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(totals, (std::vector<std::optional<std::uint64_t>>{250, std::nullopt, std::nullopt}));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), created);
  EXPECT_EQ(seen.size(), created.size());
}

TEST_F(DbDocuments, PageSizeDefaultsAndCap) {
  const std::string patient = add_patient(*pool());
  {
    Connection c = pool()->acquire();
    Transaction t(c, TransactionBehavior::Immediate);
    for (int i = 0; i < 520; ++i) {
      NewDocument d = new_document(patient);
      d.document_date = util::format_utc_millis(documenttest::stamp("2020-01-01T00:00:00.000Z") +
                                                std::chrono::hours(i % 37));
      repo::create(c, util::new_uuid_v4(), d, std::nullopt);
    }
    t.commit();
  }
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t items;
  };
  const std::vector<Case> cases = {{std::nullopt, 100}, {0, 100},    {7, 7},
                                   {500, 500},          {1000, 500}, {4294967295u, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    const records::Page<Document> page = repo::list_page(pool(), patient, std::nullopt, c.limit);
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_TRUE(page.next_cursor.has_value());
    EXPECT_EQ(page.total, 520u);
    EXPECT_TRUE(std::is_sorted(
        page.items.begin(), page.items.end(),
        [](const Document& a, const Document& b) { return a.document_date > b.document_date; }));
  }
  // Exactly as many rows as the page holds: no cursor to an empty page.
  const std::string small = add_patient(*pool());
  for (int i = 0; i < 3; ++i) repo::create_with_new_id(pool(), new_document(small));
  EXPECT_EQ(repo::list_page(pool(), small, std::nullopt, 3).next_cursor, std::nullopt);
  EXPECT_TRUE(repo::list_page(pool(), small, std::nullopt, 2).next_cursor.has_value());
}

TEST_F(DbDocuments, PageRefusesCursorsOfOtherLists) {
  const std::string patient = add_patient(*pool());
  for (int i = 0; i < 3; ++i) repo::create_with_new_id(pool(), new_document(patient));
  const std::string good = repo::list_page(pool(), patient, std::nullopt, 1).next_cursor.value();
  EXPECT_EQ(repo::list_page(pool(), patient, good, 1).items.size(), 1u);

  const std::vector<std::string> bad = {
      page_cursor_encode("library:title:asc", {SqlArg(std::string("a")), SqlArg(std::string("b")),
                                               SqlArg(std::string("c"))}),
      page_cursor_encode(repo::kPageListKey, {SqlArg(std::int64_t{1}), SqlArg(std::string("b")),
                                              SqlArg(std::string("c"))}),
      page_cursor_encode(repo::kPageListKey, {SqlArg(std::string("a"))}),
      "not a cursor",
      std::string(5000, 'A'),
      "",
  };
  for (const std::string& cursor : bad) {
    const AppError error = error_of([&] { repo::list_page(pool(), patient, cursor, 10); });
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(error.message(), kInvalidPageCursorText);
  }
  EXPECT_EQ(repo::list_page_rows(true, 101),
            "SELECT * FROM documents WHERE patient_id = ? AND (document_date <= ? AND "
            "(document_date < ? OR "
            "(document_date = ? AND (created_at < ? OR (created_at = ? AND id > ?))))) ORDER BY "
            "document_date DESC, "
            "created_at DESC, id ASC LIMIT 101");
}

TEST_F(DbDocuments, StoredNameLookupsNeverGuess) {
  const std::string patient = add_patient(*pool());
  const std::string other = add_patient(*pool());
  const Document stl = repo::create_with_new_id(pool(), new_document(patient, "STL", "jaw.stl"));
  const Document ply = repo::create_with_new_id(pool(), new_document(patient, "ply", "bite.ply"));
  const Document report =
      repo::create_with_new_id(pool(), new_document(patient, "pdf", "report.pdf"));
  repo::create_with_new_id(pool(), new_document(patient, "pdf", "twice.pdf"));
  repo::create_with_new_id(pool(), new_document(patient, "jpg", "twice.pdf"));
  repo::create_with_new_id(pool(), new_document(patient, "pdf", "mixed.stl"));
  const Document mixed_model =
      repo::create_with_new_id(pool(), new_document(patient, "stl", "mixed.stl"));
  repo::create_with_new_id(pool(), new_document(other, "stl", "theirs.stl"));

  struct Case {
    std::string name;
    bool model;
    std::optional<std::string> id;
    ErrorKind kind = ErrorKind::NotFound;
    std::string message = "";
  };
  const std::vector<Case> cases = {
      {"jaw.stl", true, stl.id},
      {"bite.ply", true, ply.id},
      {"mixed.stl", true, mixed_model.id},  // the PDF under the same name does not count
      {"report.pdf", true, std::nullopt, ErrorKind::NotFound, kModelSourceMissingMessage},
      {"theirs.stl", true, std::nullopt, ErrorKind::NotFound, kModelSourceMissingMessage},
      {"jaw.stl", false, stl.id},
      {"report.pdf", false, report.id},
      {"nothing.pdf", false, std::nullopt, ErrorKind::NotFound, kStoredNameMissingMessage},
      {"twice.pdf", false, std::nullopt, ErrorKind::Conflict, kStoredNameAmbiguousMessage},
      {"mixed.stl", false, std::nullopt, ErrorKind::Conflict, kStoredNameAmbiguousMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.model ? " as model" : ""));
    auto lookup = [&] {
      return c.model ? repo::model_id_by_stored_name(pool(), patient, c.name)
                     : repo::id_by_stored_name(pool(), patient, c.name);
    };
    if (c.id) {
      EXPECT_EQ(lookup(), *c.id);
    } else {
      const AppError error = error_of(lookup);
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
  }
  repo::create_with_new_id(pool(), new_document(patient, "ply", "jaw.stl"));
  const AppError ambiguous =
      error_of([&] { repo::model_id_by_stored_name(pool(), patient, "jaw.stl"); });
  EXPECT_EQ(ambiguous.kind(), ErrorKind::Conflict);
  EXPECT_EQ(ambiguous.message(), kModelSourceAmbiguousMessage);
}

TEST_F(DbDocuments, PreviewStateMovesOnlyFromPending) {
  const std::string patient = add_patient(*pool());
  struct Case {
    std::int64_t stored;
    std::int64_t requested;
    std::int64_t after;
  };
  const std::vector<Case> cases = {{0, 1, 1}, {0, 2, 2}, {1, 2, 1}, {2, 1, 2}, {1, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.requested));
    const Document d = repo::create_with_new_id(pool(), new_document(patient, "png"));
    {
      Connection conn = pool()->acquire();
      conn.execute("UPDATE documents SET preview_state = ? WHERE id = ?", c.stored, d.id);
    }
    repo::set_preview_state(pool(), d.id, c.requested);
    EXPECT_EQ(repo::get(pool(), d.id).preview_state, c.after);
    EXPECT_EQ(repo::get(pool(), d.id).updated_at, d.updated_at);
  }
  EXPECT_NO_THROW(repo::set_preview_state(pool(), util::new_uuid_v4(), 1));
}

TEST_F(DbDocuments, ListForPatientIsNewestFirstAndScoped) {
  const std::string patient = add_patient(*pool());
  const std::string other = add_patient(*pool());
  FixedClock clock("2024-01-01T00:00:00.000Z");
  std::vector<std::string> expected;
  for (const auto& [date, minute] :
       std::vector<std::pair<std::string, int>>{{"2024-02-01T00:00:00.000Z", 0},
                                                {"2024-03-01T00:00:00.000Z", 1},
                                                {"2024-02-01T00:00:00.000Z", 2}}) {
    NewDocument input = new_document(patient);
    input.document_date = date;
    clock.now = documenttest::stamp("2024-01-01T00:00:00.000Z") + std::chrono::minutes(minute);
    expected.push_back(repo::create_with_new_id(pool(), input, clock.clock()).id);
  }
  repo::create_with_new_id(pool(), new_document(other));
  std::vector<std::string> listed;
  for (const Document& d : repo::list_for_patient(pool(), patient)) listed.push_back(d.id);
  EXPECT_EQ(listed, (std::vector<std::string>{expected[1], expected[2], expected[0]}));
  EXPECT_EQ(repo::count_for_patient(pool(), patient), 3);
  EXPECT_EQ(repo::count_for_patient(pool(), util::new_uuid_v4()), 0);
}

std::vector<ResultRow> select_rows(Pool& pool, const std::string& sql) {
  Connection c = pool.acquire();
  Statement s = c.prepare(sql);
  return read_result_rows(s);
}

TEST_F(DbDocuments, RowDecodersReadColumnsByNameAndRefuseOtherClasses) {
  const std::string doc_columns =
      "'d' AS id, 'p' AS patient_id, 'o' AS original_filename, 's' AS stored_filename, 'jpg' AS "
      "file_type, "
      "'m' AS mime_type, 7 AS file_size, 'dd' AS document_date, 'id' AS import_date, NULL AS "
      "notes, "
      "'c' AS created_at, 'u' AS updated_at, NULL AS thumbnail_filename";
  const std::string lib_columns =
      "'l' AS id, 't' AS title, 'o' AS original_filename, 's' AS stored_filename, 'pdf' AS "
      "file_type, "
      "'m' AS mime_type, 9 AS file_size, 'h' AS content_hash, NULL AS notes, NULL AS "
      "thumbnail_filename, "
      "'c' AS created_at, 'u' AS updated_at, 4 AS tagging_version";
  struct Case {
    std::string name;
    std::string sql;
    bool library;
    std::optional<std::int64_t> number;  // preview_state or link_count when it decodes
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"document without preview_state", "SELECT " + doc_columns, false, 0},
      {"document with preview_state and extras",
       "SELECT 'x' AS extra, " + doc_columns + ", 2 AS preview_state", false, 2},
      {"document size as text", "SELECT '7' AS file_size, " + doc_columns, false, std::nullopt,
       "result column `file_size` holds a value of another storage class"},
      {"document without id", "SELECT 1 AS other", false, std::nullopt,
       "result column `id` is missing"},
      {"library lookup without link_count", "SELECT " + lib_columns, true, 0},
      {"library listing with link_count",
       "SELECT " + lib_columns +
           ", 3 AS link_count, 'x' AS extracted_text, "
           "0 AS thumb_pipeline, 1 AS preview_state",
       true, 3},
      {"library link_count as text digits", "SELECT " + lib_columns + ", '3' AS link_count", true,
       std::nullopt, "result column `link_count` holds a value of another storage class"},
      {"library title as integer", "SELECT 5 AS title, " + lib_columns, true, std::nullopt,
       "result column `title` holds a value of another storage class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ResultRow> result = select_rows(*pool(), c.sql);
    ASSERT_EQ(result.size(), 1u);
    if (!c.error.empty()) {
      const AppError error = error_of([&] {
        if (c.library) {
          decode_library_document_row(result[0]);
        } else {
          decode_document_row(result[0]);
        }
      });
      EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
      EXPECT_EQ(error.message(), c.error);
    } else if (c.library) {
      const records::LibraryDocument l = decode_library_document_row(result[0]);
      EXPECT_EQ(l.link_count, *c.number);
      EXPECT_EQ(l.tagging_version, 4);
      EXPECT_EQ(l.notes, std::nullopt);
      EXPECT_EQ(l.thumbnail_filename, std::nullopt);
      EXPECT_TRUE(l.taxonomy_node_ids.empty());
    } else {
      const Document d = decode_document_row(result[0]);
      EXPECT_EQ(d.preview_state, *c.number);
      EXPECT_EQ(d.file_size, 7);
      EXPECT_EQ(d.id, "d");
      EXPECT_EQ(d.notes, std::nullopt);
    }
  }
}

TEST(DocumentRecords, JsonShapes) {
  Document d;
  d.id = "i";
  d.patient_id = "p";
  d.file_size = 5;
  d.preview_state = 2;
  EXPECT_EQ(
      json::to_json_text(d),
      R"({"id":"i","patientId":"p","originalFilename":"","storedFilename":"","fileType":"","mimeType":"",)"
      R"("fileSize":5,"documentDate":"","importDate":"","notes":null,"thumbnailFilename":null,"createdAt":"",)"
      R"("updatedAt":"","previewState":2})");
  EXPECT_EQ(json::from_json_text<Document>(json::to_json_text(d)), d);
  d.preview_state = 0;
  std::string without = json::to_json_text(d);
  without.erase(without.find(",\"previewState\""), std::string::npos).append("}");
  EXPECT_EQ(json::from_json_text<Document>(without), d);

  struct Case {
    std::string json;
    std::optional<std::optional<std::string>> notes;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","updatedAt":"t"})", std::nullopt},
      {R"({"id":"a","updatedAt":"t","notes":null})", std::nullopt},  // null keeps, never wipes
      {R"({"id":"a","updatedAt":"t","notes":""})", std::optional<std::string>("")},
      {R"({"id":"a","updatedAt":"t","notes":"n"})", std::optional<std::string>("n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const UpdateDocumentRequest r = json::from_json_text<UpdateDocumentRequest>(c.json);
    EXPECT_EQ(r.notes, c.notes);
    EXPECT_EQ(r.updated_at, "t");
  }
  const AppError missing =
      error_of([] { json::from_json_text<UpdateDocumentRequest>(R"({"id":"a"})"); });
  EXPECT_EQ(missing.message(), "missing field `updatedAt` at line 1 column 10");
  // The explicit clear survives a round trip as a clearing value.
  UpdateDocumentRequest clear{"a", std::nullopt,
                              std::optional<std::optional<std::string>>(std::in_place), "t"};
  EXPECT_EQ(json::to_json_text(clear),
            R"({"id":"a","documentDate":null,"notes":"","updatedAt":"t"})");
}

}  // namespace
}  // namespace keldrin::db
