#include "keldrin/core/documents/library_documents.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/open_database.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "log_capture.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;

constexpr char kModified[] =
    "Library document was modified by another session. Please reload and try again.";

using keldrin::testing::error_of;

NewLibraryDocument new_document(std::string title, std::string hash) {
  NewLibraryDocument d;
  d.title = std::move(title);
  d.original_filename = "leaflet.pdf";
  d.stored_filename = "stored-" + hash;
  d.file_type = "pdf";
  d.mime_type = "application/pdf";
  d.file_size = 1234;
  d.content_hash = std::move(hash);
  d.thumbnail_filename = "thumb-" + d.content_hash;
  d.thumb_pipeline = 0;
  return d;
}

class LibraryDocuments : public ::testing::Test {
 protected:
  Pool& pool() { return *vault_.pool(); }
  Connection connection() { return vault_.pool()->acquire(); }

  std::int64_t row_count() {
    return connection().query_one<std::int64_t>("SELECT COUNT(*) FROM library_documents");
  }

  // Rows written straight into the table, all in one transaction.
  void insert_rows(const std::vector<std::tuple<std::string, std::string, std::string>>& rows) {
    Connection c = connection();
    Transaction t(c, TransactionBehavior::Immediate);
    Statement insert = c.prepare(
        "INSERT INTO library_documents (id, title, original_filename, stored_filename, file_type, "
        "mime_type, "
        "file_size, content_hash, created_at, updated_at) VALUES (?1, ?2, 'a.pdf', ?1, 'pdf', "
        "'application/pdf', "
        "1, ?1, ?3, ?3)");
    for (const auto& [id, title, created_at] : rows) {
      insert.reset();
      insert.bind_all(id, title, created_at);
      insert.execute();
    }
    t.commit();
  }

  testing::TempVault vault_;
};

TEST_F(LibraryDocuments, CreateStoresTheRowAndADuplicateHashChangesNothing) {
  const records::LibraryDocument created =
      library_repository::create(pool(), new_document("Leaflet", "hash-1"));
  EXPECT_TRUE(util::is_canonical_uuid(created.id));
  EXPECT_EQ(created.title, "Leaflet");
  EXPECT_EQ(created.content_hash, "hash-1");
  EXPECT_EQ(created.file_size, 1234);
  EXPECT_EQ(created.thumbnail_filename, "thumb-hash-1");
  EXPECT_FALSE(created.notes.has_value());
  EXPECT_EQ(created.created_at, created.updated_at);
  EXPECT_EQ(created.tagging_version, 0);
  EXPECT_EQ(created.link_count, 0);
  EXPECT_EQ(connection().query_one<std::int64_t>(
                "SELECT thumb_pipeline FROM library_documents WHERE id = ?", created.id),
            0);

  const AppError duplicate =
      error_of([&] { library_repository::create(pool(), new_document("Other title", "hash-1")); });
  EXPECT_EQ(duplicate.kind(), ErrorKind::DatabaseError);
  // The library import recognises a repeated file by exactly these two words.
  EXPECT_NE(duplicate.message().find("UNIQUE"), std::string::npos) << duplicate.message();
  EXPECT_NE(duplicate.message().find("content_hash"), std::string::npos) << duplicate.message();
  EXPECT_EQ(row_count(), 1);
  EXPECT_EQ(library_repository::get(pool(), created.id), created);

  const auto probe = library_repository::find_by_hash(pool(), "hash-1");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->id, created.id);
  EXPECT_FALSE(library_repository::find_by_hash(pool(), "hash-2").has_value());
}

TEST_F(LibraryDocuments, LinkCountsShowInEveryCountingListing) {
  const auto linked = library_repository::create(pool(), new_document("B linked", "h-linked"));
  const auto alone = library_repository::create(pool(), new_document("a alone", "h-alone"));
  {
    Connection c = connection();
    for (const char* p : {"p1", "p2", "p3"}) insert_patient(c, p);
  }
  for (const char* p : {"p1", "p2", "p3"}) library_repository::link_patient(pool(), linked.id, p);
  library_repository::link_patient(pool(), alone.id, "p1");
  // Unlinking one that is not linked is no error.
  library_repository::unlink_patient(pool(), alone.id, "p2");

  EXPECT_EQ(library_repository::get(pool(), linked.id).link_count, 3);
  const auto listed = library_repository::list(pool());
  ASSERT_EQ(listed.size(), 2u);
  // Titles ignore ASCII case: "a alone" before "B linked".
  EXPECT_EQ(listed[0].id, alone.id);
  EXPECT_EQ(listed[0].link_count, 1);
  EXPECT_EQ(listed[1].link_count, 3);
  const auto page = library_repository::list_page(pool(), std::nullopt, std::nullopt);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[1].link_count, 3);
  EXPECT_EQ(page.total, 2u);

  const auto for_p1 = library_repository::list_for_patient(pool(), "p1");
  ASSERT_EQ(for_p1.size(), 2u);
  for (const auto& entry : for_p1) EXPECT_EQ(entry.link_count, 0);
  EXPECT_EQ(library_repository::list_for_patient(pool(), "p2").size(), 1u);
  EXPECT_TRUE(library_repository::list_for_patient(pool(), "nobody").empty());

  library_repository::unlink_patient(pool(), linked.id, "p3");
  EXPECT_EQ(library_repository::get(pool(), linked.id).link_count, 2);
}

TEST_F(LibraryDocuments, LinkingTwiceKeepsOneRowWithItsFirstTime) {
  const auto doc = library_repository::create(pool(), new_document("Leaflet", "h"));
  {
    Connection c = connection();
    insert_patient(c, "p1");
  }
  library_repository::link_patient(pool(), doc.id, "p1");
  connection().execute(
      "UPDATE library_document_patients SET created_at = '2000-01-01T00:00:00.000Z'");
  library_repository::link_patient(pool(), doc.id, "p1");
  EXPECT_EQ(connection().query_one<std::string>(
                "SELECT group_concat(created_at) FROM library_document_patients"),
            "2000-01-01T00:00:00.000Z");

  struct Case {
    std::string document;
    std::string patient;
    std::string message;
  };
  const std::string missing = "0f0f0f0f-0000-4000-8000-000000000000";
  const std::vector<Case> cases = {
      {missing, "p1", "Library document not found: " + missing},
      {doc.id, "p9", "Patient not found: p9"},
  };
  for (const Case& c : cases) {
    const AppError error =
        error_of([&] { library_repository::link_patient(pool(), c.document, c.patient); });
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    EXPECT_EQ(error.message(), c.message);
  }
}

TEST_F(LibraryDocuments, ARowThatVanishesBeforeTheLinkIsReportedAsGone) {
  const auto doc = library_repository::create(pool(), new_document("Leaflet", "h"));
  {
    Connection c = connection();
    insert_patient(c, "p1");
    // Plays the other session that deletes the document between the checks and the insert.
    c.execute_batch(
        "CREATE TRIGGER test_vanish BEFORE INSERT ON library_document_patients BEGIN "
        "DELETE FROM library_documents WHERE id = NEW.library_document_id; END");
  }
  const AppError error = error_of([&] { library_repository::link_patient(pool(), doc.id, "p1"); });
  EXPECT_EQ(error.kind(), ErrorKind::NotFound);
  EXPECT_EQ(error.message(), "The patient or library document no longer exists.");
}

TEST_F(LibraryDocuments, UpdateCases) {
  struct Case {
    std::string name;
    std::optional<std::string> id;  // absent: the document's own id
    std::optional<std::string> title;
    std::optional<std::optional<std::string>> notes;
    bool stale = false;
    // Expected afterwards, or the error.
    std::string title_after;
    std::optional<std::string> notes_after;
    std::optional<ErrorKind> error;
    std::string message;
  };
  const std::string missing = "0f0f0f0f-0000-4000-8000-000000000000";
  const std::vector<Case> cases = {
      {"trimmed title", {}, "  Word \t", {}, false, "Word", "old notes", {}, ""},
      {"notes only",
       {},
       {},
       std::optional<std::string>("new notes"),
       false,
       "Leaflet",
       "new notes",
       {},
       ""},
      {"notes not trimmed",
       {},
       {},
       std::optional<std::string>("  x  "),
       false,
       "Leaflet",
       "  x  ",
       {},
       ""},
      {"null notes clear",
       {},
       {},
       std::optional<std::string>(),
       false,
       "Leaflet",
       std::nullopt,
       {},
       ""},
      {"blank title",
       {},
       "   ",
       {},
       false,
       "Leaflet",
       "old notes",
       ErrorKind::ValidationError,
       "Library document title cannot be empty"},
      {"stale token", {}, "New", {}, true, "Leaflet", "old notes", ErrorKind::Conflict, kModified},
      {"missing id",
       missing,
       "New",
       {},
       false,
       "Leaflet",
       "old notes",
       ErrorKind::NotFound,
       "Library document not found: " + missing},
      {"not a uuid",
       "zz-top",
       "New",
       {},
       false,
       "Leaflet",
       "old notes",
       ErrorKind::ValidationError,
       "Invalid UUID: " + util::parse_uuid("zz-top").error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection().execute("DELETE FROM library_documents");
    const auto doc = library_repository::create(pool(), new_document("Leaflet", "h"));
    connection().execute("UPDATE library_documents SET notes = 'old notes'");
    const std::string id = c.id.value_or(doc.id);
    const std::string expected = c.stale ? "2001-01-01T00:00:00.000Z" : doc.updated_at;
    if (c.error) {
      const AppError error =
          error_of([&] { library_repository::update(pool(), id, expected, c.title, c.notes); });
      EXPECT_EQ(error.kind(), *c.error);
      EXPECT_EQ(error.message(), c.message);
    } else {
      const auto updated = library_repository::update(pool(), id, expected, c.title, c.notes);
      EXPECT_EQ(updated, library_repository::get(pool(), doc.id));
      EXPECT_GT(updated.updated_at, doc.updated_at);
    }
    const auto after = library_repository::get(pool(), doc.id);
    EXPECT_EQ(after.title, c.title_after);
    EXPECT_EQ(after.notes, c.notes_after);
    if (c.error) {
      EXPECT_EQ(after.updated_at, doc.updated_at);
    }
  }
}

TEST_F(LibraryDocuments, UpdateFindsAnUpperCaseIdThroughTheRequestRecord) {
  const auto doc = library_repository::create(pool(), new_document("Leaflet", "h"));
  std::string upper = doc.id;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return std::toupper(ch); });
  const auto request = json::from_json_text<records::UpdateLibraryDocumentRequest>(
      R"({"id":")" + upper + R"(","title":"Renamed","notes":null,"updatedAt":")" + doc.updated_at +
      R"("})");
  const auto updated = library_repository::update(pool(), request);
  EXPECT_EQ(updated.id, doc.id);
  EXPECT_EQ(updated.title, "Renamed");
}

// A token must never come back: a save in the same millisecond as the one before it, or with
// a stored token ahead of the clock, still moves it forward, so the old token is stale.
TEST_F(LibraryDocuments, UpdateTokensAlwaysMoveForward) {
  const auto doc = library_repository::create(pool(), new_document("Leaflet", "h"));
  connection().execute("UPDATE library_documents SET updated_at = '2999-01-01T00:00:00.000Z'");
  const auto ahead =
      library_repository::update(pool(), doc.id, "2999-01-01T00:00:00.000Z", "A", std::nullopt);
  EXPECT_EQ(ahead.updated_at, "2999-01-01T00:00:00.001Z");
  const AppError stale = error_of([&] {
    library_repository::update(pool(), doc.id, "2999-01-01T00:00:00.000Z", "B", std::nullopt);
  });
  EXPECT_EQ(stale.kind(), ErrorKind::Conflict);

  connection().execute("UPDATE library_documents SET updated_at = ?", doc.updated_at);
  std::string token = doc.updated_at;
  for (int i = 0; i < 25; ++i) {
    const auto next =
        library_repository::update(pool(), doc.id, token, "T" + std::to_string(i), std::nullopt);
    ASSERT_GT(next.updated_at, token);
    token = next.updated_at;
  }
}

TEST_F(LibraryDocuments, DeleteCases) {
  struct Case {
    std::string name;
    bool missing_row = false;
    std::optional<std::string> expected;  // "stored" is replaced by the row's token
    std::optional<ErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"missing, no token", true, std::nullopt, ErrorKind::NotFound},
      {"missing, with token", true, "2001-01-01T00:00:00.000Z", ErrorKind::NotFound},
      {"stale token", false, "2001-01-01T00:00:00.000Z", ErrorKind::Conflict},
      {"current token", false, "stored", std::nullopt},
      {"no token", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = connection();
    conn.execute("DELETE FROM library_documents");
    conn.execute("DELETE FROM patients");
    insert_patient(conn, "p1");
    insert_node(conn, "lib-root", std::nullopt, "library");
    insert_node(conn, "lib-a", "lib-root", "library");
    const auto doc = library_repository::create(pool(), new_document("Leaflet", "h"));
    library_repository::link_patient(pool(), doc.id, "p1");
    conn.execute(
        "INSERT INTO library_document_taxonomy (library_document_id, node_id) VALUES (?, 'lib-a')",
        doc.id);
    const std::string id = c.missing_row ? "0f0f0f0f-0000-4000-8000-000000000000" : doc.id;
    std::optional<std::string> expected = c.expected;
    if (expected == "stored") expected = doc.updated_at;
    if (c.error) {
      const AppError error = error_of([&] { library_repository::remove(pool(), id, expected); });
      EXPECT_EQ(error.kind(), *c.error);
      EXPECT_EQ(error.message(), *c.error == ErrorKind::NotFound
                                     ? "Library document not found: " + id
                                     : std::string(kModified));
      EXPECT_EQ(row_count(), 1);
    } else {
      library_repository::remove(pool(), id, expected);
      EXPECT_EQ(row_count(), 0);
      EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM library_document_patients"), 0);
      EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM library_document_taxonomy"), 0);
      EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM patients"), 1);
    }
    conn.execute("DELETE FROM taxonomy_nodes WHERE id IN ('lib-a', 'lib-root')");
  }
}

TEST_F(LibraryDocuments, SearchMatchesTextLiterallyAndFoldsOnlyAsciiCase) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> rows = {
      {"a0000000-0000-4000-8000-000000000001", "b title", "Save 50% today"},
      {"a0000000-0000-4000-8000-000000000002", "A title", "Save 500 today"},
      {"a0000000-0000-4000-8000-000000000003", "c title", "file_name and filexname"},
      {"a0000000-0000-4000-8000-000000000004", "d title", "École dentaire"},
      {"a0000000-0000-4000-8000-000000000005", "e title", "path a\\b here"},
      {"a0000000-0000-4000-8000-000000000006", "f title", std::nullopt},
  };
  {
    Connection c = connection();
    for (const auto& [id, title, text] : rows) {
      c.execute(
          "INSERT INTO library_documents (id, title, original_filename, stored_filename, "
          "file_type, mime_type, "
          "file_size, content_hash, created_at, updated_at, extracted_text) VALUES (?1, ?2, 'a', "
          "?1, 'pdf', 'x', 1, "
          "?1, '2024-01-01', '2024-01-01', ?3)",
          id, title, text);
    }
  }
  auto id = [](int n) { return "a0000000-0000-4000-8000-00000000000" + std::to_string(n); };
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"50%", {id(1)}},
      {"  SAVE 50  ", {id(2), id(1)}},  // trimmed, any ASCII case, ordered by title ignoring case
      {"file_name", {id(3)}},
      {"école", {}},  // É is not ASCII: no case folding
      {"ÉCOLE", {id(4)}},
      {"a\\b", {id(5)}},
      {"e", {id(2), id(1), id(3), id(4), id(5)}},  // never the row without text
      {" \t\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(library_repository::search_text(pool(), c.query), c.ids) << c.query;
  }
  // The longest searchable text is found; anything longer matches nothing instead of failing
  // the statement ("LIKE or GLOB pattern too complex").
  const std::string longest(kMaxLikePatternBytes - 2, 'q');
  connection().execute("UPDATE library_documents SET extracted_text = ? WHERE id = ?",
                       "x" + longest + "x", id(6));
  const std::vector<Case> long_cases = {
      {longest, {id(6)}},
      {longest + "q", {}},
      {std::string(50'000, 'q'), {}},
      {std::string(kMaxLikePatternBytes / 2, '%'), {}},  // each escaped to two bytes
  };
  for (const Case& c : long_cases) {
    EXPECT_EQ(library_repository::search_text(pool(), c.query), c.ids) << c.query.size();
  }
  // Blank text answers without a statement: it works even on a closed pool.
  pool().close();
  EXPECT_TRUE(library_repository::search_text(pool(), "   ").empty());
  EXPECT_TRUE(library_repository::load_taxonomy(pool(), {}).empty());
  EXPECT_EQ(error_of([&] { library_repository::search_text(pool(), "x"); }).kind(),
            ErrorKind::DatabaseError);
}

TEST_F(LibraryDocuments, TaxonomyLoadsInChunksOf900InAscendingOrder) {
  std::vector<std::string> ids;
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (int i = 0; i < 1801; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "b0000000-0000-4000-8000-%012d", i);
    ids.emplace_back(id);
    rows.emplace_back(id, "t", "2024-01-01T00:00:00.000Z");
  }
  insert_rows(rows);
  {
    Connection c = connection();
    insert_node(c, "lib-root", std::nullopt, "library");
    for (const char* n : {"n-c", "n-a", "n-b"}) insert_node(c, n, "lib-root", "library");
    Transaction t(c);
    // The first, the 900th, the 901st and the last document carry nodes; the others none.
    for (int i : {0, 899, 900, 1800}) {
      for (const char* n : {"n-c", "n-a"}) {
        c.execute(
            "INSERT INTO library_document_taxonomy (library_document_id, node_id) VALUES (?, ?)",
            ids[i], n);
      }
    }
    c.execute(
        "INSERT INTO library_document_taxonomy (library_document_id, node_id) VALUES (?, 'n-b')",
        ids[1800]);
    t.commit();
  }

  testing::LogCapture trace({"keldrin_core::db::trace"});
  OpenDatabaseOptions options = vault_.open_options();
  options.trace_statements = true;
  auto traced = open_database(options);
  const auto before =
      trace.matching("FROM library_document_taxonomy WHERE library_document_id IN").size();
  const auto nodes = library_repository::load_taxonomy(*traced, ids);
  const auto statements =
      trace.matching("FROM library_document_taxonomy WHERE library_document_id IN");
  ASSERT_EQ(statements.size() - before, 3u);
  std::vector<std::size_t> placeholders;
  for (std::size_t i = before; i < statements.size(); ++i) {
    placeholders.push_back(
        std::count(statements[i].message.begin(), statements[i].message.end(), '?'));
  }
  EXPECT_EQ(placeholders, (std::vector<std::size_t>{900, 900, 1}));

  using Nodes = std::vector<std::string>;
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes.at(ids[0]), (Nodes{"n-a", "n-c"}));
  EXPECT_EQ(nodes.at(ids[899]), (Nodes{"n-a", "n-c"}));
  EXPECT_EQ(nodes.at(ids[900]), (Nodes{"n-a", "n-c"}));
  EXPECT_EQ(nodes.at(ids[1800]), (Nodes{"n-a", "n-b", "n-c"}));
  EXPECT_EQ(library_repository::get(pool(), ids[1800]).taxonomy_node_ids,
            (Nodes{"n-a", "n-b", "n-c"}));
  EXPECT_TRUE(library_repository::get(pool(), ids[1]).taxonomy_node_ids.empty());
}

TEST_F(LibraryDocuments, PageSizesAreDefaultedAndCapped) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (int i = 0; i < 501; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "c0000000-0000-4000-8000-%012d", i);
    rows.emplace_back(id, "Title " + std::to_string(i), "2024-01-01T00:00:00.000Z");
  }
  insert_rows(rows);
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t items;
  };
  for (const Case& c :
       std::vector<Case>{{std::nullopt, 100}, {0, 100}, {1000, 500}, {501, 500}, {7, 7}}) {
    const auto page = library_repository::list_page(pool(), std::nullopt, c.limit);
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_EQ(page.total, 501u);
    EXPECT_TRUE(page.next_cursor.has_value());
  }
}

TEST_F(LibraryDocuments, PagesWalkEveryRowOnceInTitleOrder) {
  // Titles that differ only in case, equal titles and equal creation times, so every key
  // of the order has to break ties.
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  const std::vector<std::string> titles = {"alpha", "Alpha", "ALPHA", "beta",
                                           "Beta",  "gamma", "a",     "Z"};
  const std::vector<std::string> times = {"2024-01-01T00:00:00.000Z", "2024-02-01T00:00:00.000Z"};
  int n = 0;
  for (const std::string& title : titles) {
    for (const std::string& time : times) {
      for (int k = 0; k < 2; ++k) {
        char id[37];
        std::snprintf(id, sizeof id, "d0000000-0000-4000-8000-%012d", 97 - n++);
        rows.emplace_back(id, title, time);
      }
    }
  }
  insert_rows(rows);
  auto fold = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::vector<std::tuple<std::string, std::string, std::string>> want = rows;
  std::sort(want.begin(), want.end(), [&](const auto& a, const auto& b) {
    const auto ta = fold(std::get<1>(a));
    const auto tb = fold(std::get<1>(b));
    if (ta != tb) return ta < tb;
    if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
    return std::get<0>(a) < std::get<0>(b);
  });

  std::vector<std::string> walked;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    const auto page = library_repository::list_page(pool(), cursor, 5);
    EXPECT_EQ(page.total.has_value(), !cursor.has_value());
    EXPECT_LE(page.items.size(), 5u);
    for (const auto& item : page.items) walked.push_back(item.id);
    cursor = page.next_cursor;
    ASSERT_LT(++pages, 20);
  } while (cursor);
  std::vector<std::string> want_ids;
  for (const auto& row : want) want_ids.push_back(std::get<0>(row));
  EXPECT_EQ(walked, want_ids);
  EXPECT_EQ(pages, 7);  // 32 rows: six full pages and one of two, with no cursor after it

  // Exactly a page of rows: no cursor.
  EXPECT_FALSE(library_repository::list_page(pool(), std::nullopt, 32).next_cursor.has_value());

  const std::string foreign = page_cursor_encode(
      "documents:date:desc", {std::string("a"), std::string("b"), std::string("c")});
  const AppError error = error_of([&] { library_repository::list_page(pool(), foreign, 5); });
  EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(error.message(), kInvalidPageCursorText);
}

TEST_F(LibraryDocuments, RecordsWriteEveryKeyInOrder) {
  records::LibraryDocument doc;
  doc.id = "i";
  doc.title = "t";
  doc.file_size = 5;
  doc.link_count = 2;
  doc.taxonomy_node_ids = {"n"};
  EXPECT_EQ(
      json::to_json_text(doc),
      R"({"id":"i","title":"t","originalFilename":"","storedFilename":"","fileType":"","mimeType":"",)"
      R"("fileSize":5,"contentHash":"","notes":null,"thumbnailFilename":null,"createdAt":"","updatedAt":"",)"
      R"("taggingVersion":0,"linkCount":2,"taxonomyNodeIds":["n"]})");
  EXPECT_EQ(json::from_json_text<records::LibraryDocument>(json::to_json_text(doc)), doc);

  // Keep, clear and set of the notes survive a round trip.
  for (const char* text :
       {R"({"id":"x","updatedAt":"u"})", R"({"id":"x","notes":null,"updatedAt":"u"})",
        R"({"id":"x","title":"T","notes":"n","updatedAt":"u"})"}) {
    const auto request = json::from_json_text<records::UpdateLibraryDocumentRequest>(text);
    EXPECT_EQ(json::to_json_text(request), text);
  }
}

}  // namespace
}  // namespace keldrin::db
