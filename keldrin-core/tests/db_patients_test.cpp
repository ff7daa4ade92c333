#include "keldrin/core/patients/patients.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/service/patient_checks.hpp"
#include "keldrin/core/util/name_fold.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

namespace repo = patient_repository;
using records::Patient;
using records::PatientPageRequest;
using records::PatientSort;
using records::SortDir;

struct Names {
  std::string last;
  std::string first;
};

// Inserts rows directly, as an import that does not know the key would; `with_key` writes
// the key a repository writer would have written.
std::vector<std::string> insert_patients(Pool& pool, const std::vector<Names>& names,
                                         bool with_key) {
  std::vector<std::string> ids;
  Connection connection = pool.acquire();
  Transaction transaction(connection, TransactionBehavior::Immediate);
  Statement insert = connection.prepare(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth, name_key) VALUES (?, ?, ?, "
      "'1990-01-01', ?)");
  for (const Names& n : names) {
    ids.push_back(util::new_uuid_v4());
    insert.reset();
    insert.bind_all(
        ids.back(), n.last, n.first,
        with_key ? std::optional<std::string>(patient_name_key(n.last, n.first)) : std::nullopt);
    insert.execute();
  }
  transaction.commit();
  return ids;
}

std::optional<std::string> stored_key(Pool& pool, const std::string& id) {
  Connection connection = pool.acquire();
  Statement s = connection.prepare("SELECT name_key FROM patients WHERE id = ?");
  s.bind(1, id);
  EXPECT_TRUE(s.step());
  return s.column<std::optional<std::string>>(0);
}

std::int64_t count(Pool& pool, const std::string& sql, const std::string& id) {
  Connection connection = pool.acquire();
  return connection.query_one<std::int64_t>(sql, id);
}

void insert_document(Pool& pool, const std::string& patient_id,
                     const std::string& import_date = "2024-01-01") {
  Connection connection = pool.acquire();
  connection.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) VALUES (?, ?, 'a.jpg', ?, 'image', "
      "'image/jpeg', 1, "
      "'2024-01-01', ?, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
      util::new_uuid_v4(), patient_id, util::new_uuid_v4() + ".jpg", import_date);
}

using testing::error_of;

records::CreatePatientRequest new_patient(std::string last, std::string first,
                                          std::string dob = "1980-05-06") {
  records::CreatePatientRequest request;
  request.last_name = std::move(last);
  request.first_name = std::move(first);
  request.date_of_birth = std::move(dob);
  return request;
}

class DbPatients : public ::testing::Test {
 protected:
  testing::TempVault vault;
  const std::shared_ptr<Pool>& pool() { return vault.pool(); }
};

// ---- Name key ----

TEST(PatientNameKey, FoldsCaseAccentsAndWhitespace) {
  struct Case {
    std::string last, first, key;
  };
  const std::vector<Case> cases = {
      {"  M\u00fcller-L\u00fcdenscheidt ", "Anne   Marie", "muller-ludenscheidt anne marie"},
      {"\u0110or\u0111evi\u0107", "Ana", "dordevic ana"},
      {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3", "",
       "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c3 "},
      {"O\u2019Brien", "Ann\u00a0Marie", "o'brien ann marie"},
      {"\u0130pek", "O'Brien", "ipek o'brien"},
      {"Stra\u00dfe", "\u0141UKASZ", "stra\u00dfe \u0142ukasz"},
      {"a\tb\nc\u00a0d", "\u3000x\u2003", "a b c d x"},
      {"", "Jan", " jan"},
      {" \t", "", " "},
      {"\u0301Ab", "", "ab "},                                        // a leading mark is dropped
      {"\ud55c", "\u304b\u3099", "\u1112\u1161\u11ab \u304b\u3099"},  // jamo; U+3099 stays
  };
  for (const Case& c : cases)
    EXPECT_EQ(patient_name_key(c.last, c.first), c.key) << c.last << "|" << c.first;
}

TEST_F(DbPatients, BackfillFillsEveryMissingKeyInBatchesAndCountsThem) {
  std::vector<Names> names;
  for (int i = 0; i < 1100; ++i) names.push_back({"N\u00e9e" + std::to_string(i), "\u00c5sa"});
  const auto ids = insert_patients(*pool(), names, false);
  ASSERT_TRUE(repo::has_missing_name_keys(pool()));

  EXPECT_EQ(repo::backfill_name_keys(pool()), 1100u);
  EXPECT_FALSE(repo::has_missing_name_keys(pool()));
  EXPECT_EQ(stored_key(*pool(), ids[0]), "nee0 asa");
  EXPECT_EQ(stored_key(*pool(), ids[1099]), "nee1099 asa");
  EXPECT_EQ(repo::backfill_name_keys(pool()), 0u);
}

TEST_F(DbPatients, OpeningTheVaultFillsMissingKeys) {
  const auto ids = insert_patients(*pool(), {{"Zo\u00eb", "X"}, {"Ab", "Cd"}}, false);
  vault.close();
  vault.open();
  EXPECT_FALSE(repo::has_missing_name_keys(pool()));
  EXPECT_EQ(stored_key(*pool(), ids[0]), "zoe x");
}

TEST_F(DbPatients, RenameToTheSameKeyIsClearedByTheTriggerAndRefilled) {
  const Patient p = repo::create(pool(), new_patient("Muller", "Jan"));
  ASSERT_EQ(stored_key(*pool(), p.id), "muller jan");

  records::UpdatePatientRequest request;
  request.id = p.id;
  request.updated_at = p.updated_at;
  request.last_name = "M\u00fcller";
  repo::update(pool(), request);
  EXPECT_EQ(stored_key(*pool(), p.id), std::nullopt);  // same key, so the trigger cleared it

  EXPECT_EQ(name_key_order_expression(pool()), kNameKeyExpression);  // heals before ordering
  EXPECT_EQ(stored_key(*pool(), p.id), "muller jan");

  {
    // A writer that changes a name without touching the key never leaves a stale key.
    Connection connection = pool()->acquire();
    connection.execute("UPDATE patients SET last_name = 'Other' WHERE id = ?", p.id);
  }
  EXPECT_EQ(stored_key(*pool(), p.id), std::nullopt);
}

// ---- Record operations ----

TEST_F(DbPatients, CreateStoresTheRowAndBlankDatesBecomeTheDefault) {
  struct Case {
    std::string dob;
    std::string stored;
  };
  const std::vector<Case> cases = {{"2001-02-03", "2001-02-03"},
                                   {"", util::default_birth_date()},
                                   {" \t\u3000", util::default_birth_date()}};
  for (const Case& c : cases) {
    records::CreatePatientRequest request = new_patient(" Doe ", "Jane", c.dob);
    request.phone = "+41 1";
    const Patient p = repo::create(pool(), request);
    EXPECT_TRUE(util::is_canonical_uuid(p.id));
    EXPECT_EQ(p.last_name, " Doe ");  // stored as sent
    EXPECT_EQ(p.date_of_birth, c.stored) << c.dob;
    EXPECT_EQ(p.phone, "+41 1");
    EXPECT_EQ(p.email, std::nullopt);
    EXPECT_EQ(p.created_at, p.updated_at);
    EXPECT_TRUE(util::parse_utc_millis(p.created_at).has_value()) << p.created_at;
    EXPECT_EQ(stored_key(*pool(), p.id), "doe jane");
    EXPECT_EQ(repo::get(pool(), p.id).updated_at, p.updated_at);
  }
}

TEST_F(DbPatients, DatesOfBirthAreStoredZeroPaddedSoTheyOrderChronologically) {
  struct Case {
    std::string typed, stored;
  };
  const std::vector<Case> cases = {
      {"1990-5-3", "1990-05-03"},
      {"1990-10-1", "1990-10-01"},
      {"990-1-1", "0990-01-01"},
      {"1990-12-09", "1990-12-09"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const Patient p = repo::create(pool(), new_patient("Doe", "Jo", c.typed));
    EXPECT_EQ(p.date_of_birth, c.stored) << c.typed;
    ids.push_back(p.id);
  }
  records::UpdatePatientRequest request;
  request.id = ids[3];
  request.updated_at = repo::get(pool(), ids[3]).updated_at;
  request.date_of_birth = "2001-2-3";
  EXPECT_EQ(repo::update(pool(), request).date_of_birth, "2001-02-03");

  PatientPageRequest by_birth;
  by_birth.sort = PatientSort::DateOfBirth;
  std::vector<std::string> order;
  for (const Patient& p : repo::list_page(pool(), by_birth).items) order.push_back(p.id);
  EXPECT_EQ(order, (std::vector<std::string>{ids[2], ids[0], ids[1], ids[3]}));
}

TEST_F(DbPatients, WriteCommandsCheckBeforeTheRepositoryWrites) {
  PatientRepository repository(pool());
  const AppError refused = error_of([&] {
    service::run_patient_command(service::CreatePatientCommand{new_patient(" ", "Jane")},
                                 repository);
  });
  EXPECT_EQ(refused.message(), "Last name is required");
  EXPECT_TRUE(repo::list(pool()).empty());

  const Patient p = service::run_patient_command(
      service::CreatePatientCommand{new_patient("Doe", "Jane")}, repository);
  service::run_patient_command(service::DeletePatientCommand{p.id}, repository);
  EXPECT_TRUE(repo::list(pool()).empty());
}

TEST_F(DbPatients, UpdateMergesAbsentNullAndTextFields) {
  records::CreatePatientRequest create = new_patient("Doe", "Jane");
  create.phone = "111";
  create.email = "a@b.c";
  create.notes = "keep";
  const Patient p = repo::create(pool(), create);

  records::UpdatePatientRequest request;
  request.id = p.id;
  request.updated_at = p.updated_at;
  request.phone = std::optional<std::string>();               // null: clear
  request.email = std::optional<std::string>(std::string());  // empty text: store it
  request.first_name = "Janet";
  request.date_of_birth = " ";  // blank: default date
  const Patient u = repo::update(pool(), request);
  EXPECT_EQ(u.phone, std::nullopt);
  EXPECT_EQ(u.email, std::optional<std::string>(""));
  EXPECT_EQ(u.notes, "keep");  // absent: kept
  EXPECT_EQ(u.last_name, "Doe");
  EXPECT_EQ(u.first_name, "Janet");
  EXPECT_EQ(u.date_of_birth, util::default_birth_date());
  EXPECT_EQ(u.created_at, p.created_at);
  EXPECT_EQ(stored_key(*pool(), p.id), "doe janet");
}

TEST_F(DbPatients, UpdateFindsOtherUuidSpellingsAndRefusesBadIds) {
  const Patient p = repo::create(pool(), new_patient("Doe", "Jane"));
  std::string upper = p.id;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  for (const std::string& id : {upper, "{" + p.id + "}", "urn:uuid:" + p.id}) {
    records::UpdatePatientRequest request;
    request.id = id;
    request.updated_at = repo::get(pool(), p.id).updated_at;
    request.notes = std::optional<std::string>("n");
    EXPECT_EQ(repo::update(pool(), request).id, p.id) << id;
  }

  const std::string missing = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
  records::UpdatePatientRequest request;
  request.id = missing;
  request.updated_at = "x";
  const AppError not_found = error_of([&] { repo::update(pool(), request); });
  EXPECT_EQ(not_found.kind(), ErrorKind::NotFound);
  EXPECT_EQ(not_found.message(), "Patient not found: 6f9619ff-8b86-4011-b42d-00c04fc964ff");

  request.id = "not-a-uuid";
  const AppError invalid = error_of([&] { repo::update(pool(), request); });
  EXPECT_EQ(invalid.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(invalid.message().rfind("Invalid UUID: ", 0), 0u) << invalid.message();
}

TEST_F(DbPatients, StaleUpdateIsAConflictAndChangesNothing) {
  const Patient p = repo::create(pool(), new_patient("Doe", "Jane"));
  records::UpdatePatientRequest first;
  first.id = p.id;
  first.updated_at = p.updated_at;
  first.first_name = "One";
  repo::update(pool(), first);

  records::UpdatePatientRequest second = first;
  second.first_name = "Two";
  const AppError error = error_of([&] { repo::update(pool(), second); });
  EXPECT_EQ(error.kind(), ErrorKind::Conflict);
  EXPECT_EQ(error.message(),
            "Patient was modified by another session. Please reload and try again.");
  EXPECT_EQ(repo::get(pool(), p.id).first_name, "One");
}

TEST_F(DbPatients, VersionTokensAlwaysMoveForward) {
  const Patient p = repo::create(pool(), new_patient("Doe", "Jane"));
  // Saves in quick succession land in the same millisecond; each token must still differ.
  std::string token = p.updated_at;
  for (int i = 0; i < 30; ++i) {
    records::UpdatePatientRequest request;
    request.id = p.id;
    request.updated_at = token;
    request.notes = std::optional<std::string>(std::to_string(i));
    const std::string next = repo::update(pool(), request).updated_at;
    ASSERT_GT(next, token);
    token = next;
  }

  // A token from a clock that was ahead (or a clock that stepped back since).
  {
    Connection connection = pool()->acquire();
    connection.execute("UPDATE patients SET updated_at = '2999-12-31T23:59:59.998Z' WHERE id = ?",
                       p.id);
  }
  records::UpdatePatientRequest request;
  request.id = p.id;
  request.updated_at = "2999-12-31T23:59:59.998Z";
  EXPECT_EQ(repo::update(pool(), request).updated_at, "2999-12-31T23:59:59.999Z");
  EXPECT_EQ(error_of([&] { repo::update(pool(), request); }).kind(), ErrorKind::Conflict);
}

TEST_F(DbPatients, DeleteChecksTheExpectedVersion) {
  const Patient p = repo::create(pool(), new_patient("Doe", "Jane"));
  const AppError stale =
      error_of([&] { repo::remove(pool(), p.id, std::string_view("1999-01-01T00:00:00.000Z")); });
  EXPECT_EQ(stale.kind(), ErrorKind::Conflict);
  EXPECT_EQ(stale.message(), kPatientModifiedMessage);

  repo::remove(pool(), p.id, std::string_view(p.updated_at));
  for (const std::optional<std::string_view> expected :
       {std::optional<std::string_view>(), std::optional<std::string_view>("x")}) {
    const AppError gone = error_of([&] { repo::remove(pool(), p.id, expected); });
    EXPECT_EQ(gone.kind(), ErrorKind::NotFound);
    EXPECT_EQ(gone.message(), "Patient not found: " + p.id);
  }

  const Patient q = repo::create(pool(), new_patient("Roe", "Rick"));
  repo::remove(pool(), q.id);  // unguarded
  EXPECT_EQ(error_of([&] { repo::get(pool(), q.id); }).kind(), ErrorKind::NotFound);
}

TEST_F(DbPatients, DeleteRemovesDependentRowsButKeepsLibraryDocuments) {
  const Patient p = repo::create(pool(), new_patient("Doe", "Jane"));
  const Patient other = repo::create(pool(), new_patient("Roe", "Rick"));
  insert_document(*pool(), p.id);
  const std::string library_id = util::new_uuid_v4();
  {
    Connection c = pool()->acquire();
    const std::string type_id =
        c.query_one<std::string>("SELECT id FROM relation_types WHERE builtin_key = 'parent'");
    c.execute(
        "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, "
        "target_patient_id) "
        "VALUES (?, ?, ?, ?)",
        util::new_uuid_v4(), type_id, p.id, other.id);
    c.execute(
        "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, "
        "target_patient_id) "
        "VALUES (?, ?, ?, ?)",
        util::new_uuid_v4(), type_id, other.id, p.id);
    c.execute(
        "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES ('cf1', "
        "'Size', "
        "'text', 'patient')");
    c.execute(
        "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES (?, 'cf1', 'L')",
        p.id);
    c.execute(
        "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES (?, 'cf1', 'M')",
        other.id);
    c.execute(
        "INSERT INTO library_documents (id, title, original_filename, stored_filename, file_type, "
        "mime_type, file_size, content_hash, created_at, updated_at) VALUES (?, 't', 'a.pdf', "
        "'b.pdf', "
        "'pdf', 'application/pdf', 1, 'h', 'x', 'x')",
        library_id);
    c.execute(
        "INSERT INTO library_document_patients (library_document_id, patient_id, created_at) "
        "VALUES (?, ?, 'x')",
        library_id, p.id);
  }

  repo::remove(pool(), p.id);

  struct Check {
    std::string sql;
    std::string id;
    std::int64_t expected;
  };
  const std::vector<Check> checks = {
      {"SELECT COUNT(*) FROM documents WHERE patient_id = ?", p.id, 0},
      {"SELECT COUNT(*) FROM patient_relations WHERE source_patient_id = ? OR target_patient_id = "
       "?1",
       p.id, 0},
      {"SELECT COUNT(*) FROM patient_relations WHERE source_patient_id = ? OR target_patient_id = "
       "?1",
       other.id, 0},
      {"SELECT COUNT(*) FROM custom_field_values WHERE patient_id = ?", p.id, 0},
      {"SELECT COUNT(*) FROM custom_field_values WHERE patient_id = ?", other.id, 1},
      {"SELECT COUNT(*) FROM library_document_patients WHERE patient_id = ?", p.id, 0},
      {"SELECT COUNT(*) FROM library_documents WHERE id = ?", library_id, 1},
      {"SELECT COUNT(*) FROM patients WHERE id = ?", other.id, 1},
  };
  for (const Check& check : checks)
    EXPECT_EQ(count(*pool(), check.sql, check.id), check.expected) << check.sql;
}

TEST_F(DbPatients, ListCarriesDocumentCountsAndTagsInNameOrder) {
  const Patient a = repo::create(pool(), new_patient("beta", "x"));
  const Patient b = repo::create(pool(), new_patient("Beta", "y"));
  const Patient c = repo::create(pool(), new_patient("Alpha", "z"));
  insert_document(*pool(), a.id);
  insert_document(*pool(), a.id);
  {
    Connection conn = pool()->acquire();
    const auto parent = conn.query_one<std::string>(
        "SELECT id FROM taxonomy_nodes WHERE scope = 'patient' AND parent_id IS NULL ORDER BY id "
        "LIMIT 1");
    const auto root =
        conn.query_one<std::string>("SELECT root FROM taxonomy_nodes WHERE id = ?", parent);
    for (const char* name : {"zeta", "Beta", "alpha"}) {
      const std::string node = util::new_uuid_v4();
      conn.execute(
          "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES (?, ?, ?, ?, "
          "'patient')",
          node, std::string("tag-") + name, parent, root);
      conn.execute("INSERT INTO patient_taxonomy (patient_id, node_id) VALUES (?, ?)", a.id, node);
    }
  }
  const std::vector<Patient> all = repo::list(pool());
  ASSERT_EQ(all.size(), 3u);
  // Byte order: upper case before lower case.
  EXPECT_EQ(all[0].id, c.id);
  EXPECT_EQ(all[1].id, b.id);
  EXPECT_EQ(all[2].id, a.id);
  EXPECT_EQ(all[2].document_count, 2);
  EXPECT_EQ(all[1].document_count, 0);
  ASSERT_EQ(all[2].tags.size(), 3u);
  EXPECT_EQ(all[2].tags[0].name, "tag-Beta");
  EXPECT_EQ(all[2].tags[1].name, "tag-alpha");
  EXPECT_EQ(all[2].tags[2].tag_type, "taxonomy");
  EXPECT_EQ(all[2].tags[2].created_at, "");
  EXPECT_TRUE(all[0].tags.empty());
  EXPECT_TRUE(repo::get(pool(), a.id).tags.empty());  // get carries no tags and no count
  EXPECT_EQ(repo::get(pool(), a.id).document_count, 0);
  EXPECT_TRUE(repo::load_patient_tags(pool(), {}).empty());

  EXPECT_TRUE(repo::list_with_document_counts(pool(), std::vector<std::string>{}).empty());
}

TEST_F(DbPatients, RowWithAWrongTypeIsADatabaseError) {
  const Patient p = repo::create(pool(), new_patient("Doe", "Jane"));
  {
    Connection c = pool()->acquire();
    c.execute("UPDATE patients SET date_of_birth = X'3030' WHERE id = ?", p.id);
  }
  EXPECT_EQ(error_of([&] { repo::get(pool(), p.id); }).kind(), ErrorKind::DatabaseError);
}

// ---- Pages ----

std::vector<Patient> walk(const std::shared_ptr<Pool>& pool, PatientPageRequest request,
                          int* pages = nullptr, const repo::AccessGroupIds& groups = std::nullopt) {
  std::vector<Patient> all;
  int n = 0;
  for (;;) {
    auto page = repo::list_page(pool, request, groups);
    ++n;
    if (n > 1) {
      EXPECT_FALSE(page.total.has_value());
    }
    all.insert(all.end(), page.items.begin(), page.items.end());
    if (!page.next_cursor) break;
    request.cursor = page.next_cursor;
    if (n > 1000) {
      ADD_FAILURE() << "the walk does not end";
      break;
    }
  }
  if (pages) *pages = n;
  return all;
}

TEST_F(DbPatients, PagesWalkEveryPatientOnceInNameKeyOrder) {
  const std::vector<std::string> lasts = {"M\u00fcller", "Muller", "Smith",
                                          "\u00c9toile", "Ng",     "ng"};
  std::vector<Names> names;
  for (int i = 0; i < 250; ++i)
    names.push_back({lasts[i % lasts.size()], "P" + std::to_string(i % 4)});
  // Half without keys: the last-name order heals them before it walks the index.
  auto ids = insert_patients(*pool(), std::vector<Names>(names.begin(), names.begin() + 125), true);
  auto rest = insert_patients(*pool(), std::vector<Names>(names.begin() + 125, names.end()), false);

  const auto first = repo::list_page(pool(), {});
  EXPECT_EQ(first.items.size(), 100u);
  EXPECT_EQ(first.total, 250u);
  ASSERT_TRUE(first.next_cursor.has_value());

  for (const SortDir dir : {SortDir::Asc, SortDir::Desc}) {
    PatientPageRequest request;
    request.dir = dir;
    int pages = 0;
    const std::vector<Patient> all = walk(pool(), request, &pages);
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(all.size(), 250u);
    std::vector<std::pair<std::string, std::string>> seen, sorted;
    for (const Patient& p : all)
      seen.emplace_back(patient_name_key(p.last_name, p.first_name), p.id);
    sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    if (dir == SortDir::Desc) std::reverse(sorted.begin(), sorted.end());
    EXPECT_EQ(seen, sorted);
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 250u);
  }

  // Every other order walks each patient exactly once as well.
  for (const PatientSort sort :
       {PatientSort::FirstName, PatientSort::UpdatedAt, PatientSort::CreatedAt,
        PatientSort::DateOfBirth, PatientSort::DocumentCount}) {
    PatientPageRequest request;
    request.sort = sort;
    request.limit = 70;
    std::set<std::string> unique;
    for (const Patient& p : walk(pool(), request)) unique.insert(p.id);
    EXPECT_EQ(unique.size(), 250u) << json::enum_text(sort);
  }

  PatientPageRequest exact;
  exact.limit = 250;
  const auto whole = repo::list_page(pool(), exact);
  EXPECT_EQ(whole.items.size(), 250u);
  EXPECT_FALSE(whole.next_cursor.has_value());
}

TEST_F(DbPatients, CursorsOfTheUnkeyedFallbackAndTheKeyedOrderDoNotMix) {
  constexpr char kBlockFill[] =
      "CREATE TRIGGER block_key_fill BEFORE UPDATE OF name_key ON patients WHEN NEW.name_key IS "
      "NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'name keys cannot be written'); END";
  enum class Fill { Blocked, HealsAfterFirstPage, BreaksAfterFirstPage };
  struct Case {
    Fill fill;
    int refusals;
  };
  const std::vector<Case> cases = {
      {Fill::Blocked, 0},               // the fallback throughout: its own cursors work
      {Fill::HealsAfterFirstPage, 1},   // a fallback cursor meets the keyed order
      {Fill::BreaksAfterFirstPage, 1},  // a keyed cursor meets the fallback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fill));
    {
      Connection connection = pool()->acquire();
      connection.execute_batch("DELETE FROM patients; DROP TRIGGER IF EXISTS block_key_fill;");
    }
    // Half the rows lack a key: the fallback lists them first, the keyed order among the rest.
    std::vector<std::string> ids =
        insert_patients(*pool(), {{"Baker", "A"}, {"Cole", "B"}, {"Dunn", "C"}}, true);
    for (const std::string& id :
         insert_patients(*pool(), {{"Ames", "D"}, {"Eton", "E"}, {"Ford", "F"}}, false)) {
      ids.push_back(id);
    }
    const auto run = [&](const std::string& sql) {
      Connection connection = pool()->acquire();
      connection.execute_batch(sql);
    };
    if (c.fill != Fill::BreaksAfterFirstPage) run(kBlockFill);

    // Pages of two, starting again from the top when a cursor is refused, as the interface does.
    std::vector<std::string> listed;
    int refusals = 0;
    PatientPageRequest request;
    request.limit = 2;
    for (int page = 0; page < 20; ++page) {
      records::Page<Patient> result;
      try {
        result = repo::list_page(pool(), request);
      } catch (const AppError& error) {
        EXPECT_EQ(error.message(),
                  "The page cursor is not valid for this list. Reload the list from the start.");
        ++refusals;
        listed.clear();
        request.cursor.reset();
        continue;
      }
      for (const Patient& p : result.items) listed.push_back(p.id);
      if (page == 0 && c.fill == Fill::HealsAfterFirstPage) run("DROP TRIGGER block_key_fill");
      if (page == 0 && c.fill == Fill::BreaksAfterFirstPage) {
        run("UPDATE patients SET name_key = NULL WHERE last_name = 'Ford'");
        run(kBlockFill);
      }
      if (!result.next_cursor) break;
      request.cursor = result.next_cursor;
    }
    EXPECT_EQ(refusals, c.refusals);
    EXPECT_EQ(listed.size(), 6u);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              std::set<std::string>(ids.begin(), ids.end()));
  }
}

TEST_F(DbPatients, PageSizeDefaultsAndCaps) {
  std::vector<Names> names(520, Names{"Doe", "Jane"});
  insert_patients(*pool(), names, true);
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 100}, {0u, 100}, {1u, 1}, {500u, 500}, {501u, 500}, {1000u, 500}}) {
    PatientPageRequest request;
    request.limit = c.limit;
    const auto page = repo::list_page(pool(), request);
    EXPECT_EQ(page.items.size(), c.size) << c.limit.value_or(9999);
    EXPECT_TRUE(page.next_cursor.has_value());
  }
}

TEST_F(DbPatients, ForeignOrDamagedCursorsAreRefused) {
  insert_patients(*pool(), std::vector<Names>(5, Names{"Doe", "Jane"}), true);
  PatientPageRequest by_first;
  by_first.sort = PatientSort::FirstName;
  by_first.limit = 1;
  PatientPageRequest desc;
  desc.dir = SortDir::Desc;
  desc.limit = 1;
  const std::string first_name_cursor = *repo::list_page(pool(), by_first).next_cursor;
  const std::string desc_cursor = *repo::list_page(pool(), desc).next_cursor;
  const std::string long_value(3100, 'x');

  const std::vector<std::string> refused = {
      first_name_cursor,
      desc_cursor,
      "",
      "not a cursor",
      page_cursor_encode("documents:date:desc", {std::string("doe jane"), std::string("id")}),
      page_cursor_encode("patients:lastName:asc", {std::string("doe jane")}),
      page_cursor_encode("patients:lastName:asc", {std::int64_t{3}, std::string("id")}),
      page_cursor_encode("patients:lastName:asc", {long_value, long_value}),  // over 4096 bytes
  };
  for (const std::string& cursor : refused) {
    PatientPageRequest request;
    request.cursor = cursor;
    const AppError error = error_of([&] { repo::list_page(pool(), request); });
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError) << cursor.size();
    EXPECT_EQ(error.message(),
              "The page cursor is not valid for this list. Reload the list from the start.");
  }

  // Just under the limit, a well-formed cursor of this list is accepted.
  PatientPageRequest request;
  request.cursor =
      page_cursor_encode("patients:lastName:asc", {std::string(1500, 'a'), std::string("id")});
  EXPECT_EQ(repo::list_page(pool(), request).items.size(), 5u);
}

TEST_F(DbPatients, QuickFilterMatchesAccentProgressively) {
  const auto ids = insert_patients(
      *pool(), {{"\u00c9lodie", "Ann"}, {"Elodie", "Bob"}, {"Mann", "Tr\u00e8s"}, {"Kim", "Lu"}},
      true);
  {
    // A key not filled yet must not hide the patient from a name filter.
    Connection c = pool()->acquire();
    c.execute("UPDATE patients SET name_key = NULL WHERE id = ?", ids[1]);
  }
  struct Case {
    std::string filter;
    std::set<std::string> found;
    bool counted;
  };
  const std::vector<Case> cases = {
      {"e", {ids[0], ids[1], ids[2]}, false},
      {"\u00e9", {ids[0]}, false},
      {"\u00c9LO", {ids[0]}, false},
      {"elo", {ids[0], ids[1]}, false},
      {"elodie ann", {}, false},  // runs from last name into first name
      {"   ", {ids[0], ids[1], ids[2], ids[3]}, true},
  };
  for (const Case& c : cases) {
    PatientPageRequest request;
    request.quick_filter = c.filter;
    request.sort = PatientSort::FirstName;  // leaves the NULL key in place
    const auto page = repo::list_page(pool(), request);
    std::set<std::string> found;
    for (const Patient& p : page.items) found.insert(p.id);
    EXPECT_EQ(found, c.found) << c.filter;
    EXPECT_EQ(page.total.has_value(), c.counted) << c.filter;
  }
}

TEST_F(DbPatients, QuickFilterFoldsBlanksSigmaAndApostrophesLikeTheStoredKey) {
  // Created through the repository, so the narrowing on the stored key takes part.
  const std::string anne = repo::create(pool(), new_patient("Anne\u00a0Marie", "Lee")).id;
  const std::string odysseus =
      repo::create(pool(), new_patient("\u039f\u03b4\u03c5\u03c3\u03c3\u03b5\u03cd\u03c2", "X")).id;
  const std::string obrien = repo::create(pool(), new_patient("O\u2019Brien", "Pat")).id;
  const std::string oneil = repo::create(pool(), new_patient("O'Neil", "Sam")).id;
  struct Case {
    std::string filter;
    std::set<std::string> found;
  };
  const std::vector<Case> cases = {
      {"anne marie", {anne}},
      {"ANNE\u2003MAR", {anne}},
      {"\u039f\u0394\u03a5\u03a3", {odysseus}},  // ΟΔΥΣ
      {"\u03c3\u03b5\u03c5\u03c2", {odysseus}},  // σευς
      {"o'b", {obrien}},
      {"o\u2019", {obrien, oneil}},
      {"o'", {obrien, oneil}},
  };
  for (const Case& c : cases) {
    for (const PatientSort sort : {PatientSort::LastName, PatientSort::FirstName}) {
      PatientPageRequest request;
      request.quick_filter = c.filter;
      request.sort = sort;
      std::set<std::string> found;
      for (const Patient& p : repo::list_page(pool(), request).items) found.insert(p.id);
      EXPECT_EQ(found, c.found) << c.filter;
    }
  }
}

TEST_F(DbPatients, KeysOfAnotherFoldRuleAreRecomputedOnceAtOpen) {
  const auto ids =
      insert_patients(*pool(), {{"O\u2019Brien", "Pat"}, {"Anne\u00a0Marie", "Lee"}}, false);
  // Keys as the rule before this one wrote them: the apostrophe and the final sigma kept.
  constexpr char kOldObrien[] = "o\u2019brien pat";
  const auto write_state = [&](const std::optional<std::string>& recorded) {
    Connection c = pool()->acquire();
    c.execute("UPDATE patients SET name_key = ? WHERE id = ?", kOldObrien, ids[0]);
    c.execute("UPDATE patients SET name_key = 'stale' WHERE id = ?", ids[1]);
    c.execute("DELETE FROM app_config WHERE key = ?", repo::kNameFoldVersionKey);
    if (recorded) {
      c.execute("INSERT INTO app_config (key, value) VALUES (?, ?)", repo::kNameFoldVersionKey,
                *recorded);
    }
  };
  const auto recorded_rule = [&] {
    Connection c = pool()->acquire();
    return c.query_optional<std::string>("SELECT value FROM app_config WHERE key = ?",
                                         repo::kNameFoldVersionKey);
  };
  const std::string current = std::to_string(util::kNameFoldVersion);
  struct Case {
    std::optional<std::string> recorded;
    bool recomputed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},  // a vault from before the rule was recorded
      {"1", true},
      {"not a number", true},
      {current, false},  // already under this rule: the keys are trusted as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded.value_or("absent"));
    write_state(c.recorded);
    vault.close();
    vault.open();
    EXPECT_EQ(recorded_rule(), current);
    EXPECT_FALSE(repo::has_missing_name_keys(pool()));
    if (c.recomputed) {
      EXPECT_EQ(stored_key(*pool(), ids[0]), "o'brien pat");
      EXPECT_EQ(stored_key(*pool(), ids[1]), "anne marie lee");
    } else {
      EXPECT_EQ(stored_key(*pool(), ids[0]), kOldObrien);
      EXPECT_EQ(stored_key(*pool(), ids[1]), "stale");
    }
  }
  // Once recomputed, a later open or backfill leaves the keys alone.
  write_state(std::nullopt);
  EXPECT_EQ(repo::backfill_name_keys(pool()), 2u);
  {
    Connection c = pool()->acquire();
    c.execute("UPDATE patients SET name_key = 'kept' WHERE id = ?", ids[1]);
  }
  vault.close();
  vault.open();
  EXPECT_EQ(repo::backfill_name_keys(pool()), 0u);
  EXPECT_EQ(stored_key(*pool(), ids[1]), "kept");
}

TEST_F(DbPatients, AQuickFilterTooLongToSearchForMatchesNothing) {
  const std::string longest(kMaxLikePatternBytes - 2,
                            'q');  // with its two wildcards, the longest pattern
  const auto ids = insert_patients(*pool(), {{longest, "Ann"}, {"Doe", "Jane"}}, true);
  struct Case {
    std::string filter;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {longest, {ids[0]}},
      {longest + "q", {}},
      {std::string(50'000, 'q'), {}},
      {std::string(60'000, 'Q') + "  ", {}},
      {std::string(kMaxLikePatternBytes / 2, '_'), {}},  // each escaped to two bytes
  };
  for (const Case& c : cases) {
    PatientPageRequest request;
    request.quick_filter = c.filter;
    const auto page = repo::list_page(pool(), request);
    std::vector<std::string> found;
    for (const Patient& p : page.items) found.push_back(p.id);
    EXPECT_EQ(found, c.found) << c.filter.size();
    EXPECT_FALSE(page.next_cursor.has_value());
    EXPECT_FALSE(page.total.has_value());
  }
}

TEST_F(DbPatients, FilteredPagesSpanManyBatches) {
  std::vector<Names> names;
  for (int i = 0; i < 400; ++i)
    names.push_back({i % 10 == 0 ? "Ren\u00e9e" : "Renee", std::to_string(i)});
  insert_patients(*pool(), names, true);
  PatientPageRequest request;
  request.quick_filter = "\u00e9";
  request.limit = 7;
  int pages = 0;
  const auto all = walk(pool(), request, &pages);
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(pages, 6);
  for (const Patient& p : all) EXPECT_EQ(p.last_name, "Ren\u00e9e");
}

TEST_F(DbPatients, DocumentCountOrderAndItsIntegerCursor) {
  const auto ids = insert_patients(*pool(), {{"A", "a"}, {"B", "b"}, {"C", "c"}}, true);
  insert_document(*pool(), ids[0]);
  insert_document(*pool(), ids[0]);
  insert_document(*pool(), ids[2]);
  PatientPageRequest request;
  request.sort = PatientSort::DocumentCount;
  request.limit = 1;
  const auto first = repo::list_page(pool(), request);
  ASSERT_EQ(first.items.size(), 1u);
  EXPECT_EQ(first.items[0].id, ids[1]);
  EXPECT_EQ(first.items[0].document_count, 0);
  // The cursor holds the integer count and the id.
  EXPECT_NO_THROW(page_cursor_decode("patients:documentCount:asc", *first.next_cursor,
                                     {SqlArgKind::Integer, SqlArgKind::Text}));
  const auto all = walk(pool(), request);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].id, ids[2]);
  EXPECT_EQ(all[2].id, ids[0]);
  EXPECT_EQ(all[2].document_count, 2);
}

TEST_F(DbPatients, AccessGroupsRestrictPagesAndLists) {
  const auto ids = insert_patients(*pool(), {{"A", "a"}, {"B", "b"}, {"C", "c"}}, true);
  {
    Connection c = pool()->acquire();
    c.execute(
        "INSERT INTO access_groups (id, name) VALUES ('g1', 'One'), ('g2', 'Two'), ('g3', "
        "'Three')");
    c.execute(
        "INSERT INTO patient_access_groups (patient_id, group_id) VALUES (?, 'g1'), (?, 'g2'), (?, "
        "'g2')",
        ids[0], ids[0], ids[1]);
  }
  struct Case {
    std::vector<std::string> groups;
    std::vector<std::string> visible;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"g3"}, {}},
      {{"g1", "g2"}, {ids[0], ids[1]}},  // in both groups, listed once
      {{"g2"}, {ids[0], ids[1]}},
  };
  for (const Case& c : cases) {
    const auto page = repo::list_page(pool(), {}, c.groups);
    std::vector<std::string> got;
    for (const Patient& p : page.items) got.push_back(p.id);
    EXPECT_EQ(got, c.visible);
    EXPECT_EQ(page.total, c.visible.size());
    std::vector<std::string> listed;
    for (const Patient& p : repo::list_with_document_counts(pool(), c.groups))
      listed.push_back(p.id);
    EXPECT_EQ(listed, c.visible);
  }
}

}  // namespace
}  // namespace keldrin::db
