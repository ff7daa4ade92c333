#include "keldrin/core/patients/patient_name_query.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/util/random.hpp"
#include "temp_dir.hpp"

namespace keldrin::db {
namespace {

using Words = std::optional<std::vector<std::string>>;

constexpr char kCondition[] = "(p.name_key IS NULL OR p.name_key LIKE ? ESCAPE '\\')";

TEST(PatientNameQuery, WordConditionBindsFoldedEscapedWord) {
  struct Case {
    std::string word;
    std::optional<std::string> bind;  // nullopt: no condition
  };
  const std::vector<Case> cases = {
      {"M\u00fcller", "%muller%"},
      {"  \u0110or\u0111e\u3000", "%dorde%"},
      {"Anne Marie", "%anne marie%"},
      {"50%_off\\", "%50\\%\\_off\\\\%"},
      {"", std::nullopt},
      {" \t\u00a0", std::nullopt},
      {"\ufeff", std::nullopt},
      {"\u0301", std::nullopt},  // a lone mark folds to nothing
  };
  for (const Case& c : cases) {
    const std::optional<NameCondition> condition =
        name_word_condition(kPatientNameKeyColumn, c.word);
    ASSERT_EQ(condition.has_value(), c.bind.has_value()) << c.word;
    if (!condition) continue;
    EXPECT_EQ(condition->sql, kCondition);
    EXPECT_EQ(condition->bind, *c.bind) << c.word;
  }
  EXPECT_EQ(name_word_condition("x.key", "jo")->sql, "(x.key IS NULL OR x.key LIKE ? ESCAPE '\\')");
}

TEST(PatientNameQuery, WordConditionsAppendInStepAndInOrder) {
  std::vector<std::string> conditions = {"p.deleted = 0"};
  std::vector<std::string> binds = {"earlier"};
  add_name_word_conditions(Words{{"Anne", "   ", "M\u00fcller"}}, kPatientNameKeyColumn, conditions,
                           binds);
  EXPECT_EQ(conditions, (std::vector<std::string>{"p.deleted = 0", kCondition, kCondition}));
  EXPECT_EQ(binds, (std::vector<std::string>{"earlier", "%anne%", "%muller%"}));

  add_name_word_conditions(Words{}, kPatientNameKeyColumn, conditions, binds);
  add_name_word_conditions(Words{std::vector<std::string>{}}, kPatientNameKeyColumn, conditions,
                           binds);
  EXPECT_EQ(conditions.size(), 3u);
  EXPECT_EQ(binds.size(), 3u);
}

TEST(PatientNameQuery, WordListThatLeavesNoWordAnswersEmptyPage) {
  struct Case {
    Words words;
    bool early_answer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {std::vector<std::string>{}, true},
      {std::vector<std::string>{"a b c"}, true},
      {std::vector<std::string>{"", " - ", "J."}, true},
      {std::vector<std::string>{"a", "Jo"}, false},
      {std::vector<std::string>{"Jo", "jo"}, false},
  };
  for (const Case& c : cases) {
    const std::optional<records::PatientSearchResponse> page = empty_name_words_page(c.words);
    ASSERT_EQ(page.has_value(), c.early_answer);
    if (!page) continue;
    EXPECT_TRUE(page->patients.empty());
    EXPECT_EQ(page->total_patients, 0u);
    EXPECT_TRUE(page->stale_taxonomy_node_ids.empty());
    EXPECT_EQ(page->next_cursor, std::nullopt);
    EXPECT_FALSE(page->truncated);
  }

  try {
    empty_name_words_page(std::vector<std::string>(7, ""));
    FAIL() << "seven strings must be refused";
  } catch (const AppError& error) {
    EXPECT_EQ(error, AppError::validation(util::kNameSearchWordsMessage));
  }
}

// The conditions run in a real vault-style database: the escaping and the NULL pass-through
// are SQL behaviour, not string shapes.
TEST(PatientNameQuery, WordConditionsSelectInEncryptedDatabase) {
  testing::TempDir dir;
  std::array<std::uint8_t, Key32::kSize> key_bytes{};
  util::fill_random(key_bytes);
  Connection connection =
      Connection::open(database_connect_options(dir / "vault.db", Key32(key_bytes), false));
  connection.execute_batch(
      "CREATE TABLE patients (id TEXT PRIMARY KEY, name_key TEXT);"
      "INSERT INTO patients VALUES ('nokey', NULL), ('anne', 'anne muller'), ('pct', '50% off'),"
      " ('pcx', '50x off'), ('und', 'a_b'), ('unx', 'axb'), ('bs', 'back\\slash'), ('bx', "
      "'backxslash');");

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {{"M\u00fcller"}, {"anne", "nokey"}},
      {{"anne", "muller"}, {"anne", "nokey"}},
      {{"anne", "dupont"}, {"nokey"}},
      {{"50%"}, {"nokey", "pct"}},
      {{"a_b"}, {"nokey", "und"}},
      {{"back\\slash"}, {"bs", "nokey"}},
      {{"  "}, {"anne", "bs", "bx", "nokey", "pct", "pcx", "und", "unx"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> conditions;
    std::vector<std::string> binds;
    add_name_word_conditions(Words{c.words}, kPatientNameKeyColumn, conditions, binds);
    std::string sql = "SELECT p.id FROM patients p WHERE 1";
    for (const std::string& condition : conditions) sql += " AND " + condition;
    sql += " ORDER BY p.id";
    Statement statement = connection.prepare(sql);
    for (std::size_t i = 0; i < binds.size(); ++i)
      statement.bind(static_cast<int>(i + 1), binds[i]);
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.column_text(0));
    EXPECT_EQ(ids, c.ids) << c.words.front();
  }
}

struct Row {
  int id;
  std::string last_name;
  std::string first_name;
};

std::vector<int> ids_of(const std::vector<Row>& rows) {
  std::vector<int> ids;
  for (const Row& row : rows) ids.push_back(row.id);
  return ids;
}

TEST(PatientNameQuery, RowFilterKeepsRowsWhoseLastOrFirstNameMatches) {
  const std::vector<Row> rows = {
      {1, "M\u00fcller", "Anna"},      {2, "Muller", "Jo"}, {3, "Smith", "Émile"}, {4, "", ""},
      {5, "\u0110jordje", "Zo\u00eb"},
  };
  struct Case {
    std::string query;
    std::vector<int> ids;
  };
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 4, 5}}, {" \t\u3000", {1, 2, 3, 4, 5}},
      {"muller", {1, 2}},    {"M\u00fcller", {1}},  // an accent in the query must be on the name
      {" ULLER ", {1, 2}},   {"emile", {3}},        // only the first name matches
      {"\u00e9", {3}},       {"e", {1, 2, 3, 5}},
      {"dj", {5}},           {"anna jo", {}},
      {"\u0301", {}},  // a query of marks only matches nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(filter_rows_by_name(rows, c.query)), c.ids) << c.query;
  }

  // Rows of another shape are projected by the caller.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"Doe", "Jane"}, {"Roe", "Max"}};
  const auto kept = filter_rows_by_name(
      pairs, "max", [](const auto& row) -> std::string_view { return row.first; },
      [](const auto& row) -> std::string_view { return row.second; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].first, "Roe");
}

}  // namespace
}  // namespace keldrin::db
