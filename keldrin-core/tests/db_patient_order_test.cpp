#include "keldrin/core/patients/patient_order.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace keldrin::db::search_page {
namespace {

using records::SortDir;

class DbPatientOrder : public ::testing::Test {
 protected:
  testing::TempVault vault;
  const std::shared_ptr<Pool>& pool() { return vault.pool(); }

  void SetUp() override {
    Connection c = pool()->acquire();
    c.execute_batch(
        "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES "
        "('size-1', 'Size', 'number', 'patient'), ('colour_2', 'Colour', 'text', 'patient'), "
        "('doc-field', 'Scan', 'text', 'document')");
  }

  // A patient without a name key, with an optional phone and size value.
  std::string add(const std::string& last, std::optional<std::string> phone,
                  std::optional<std::string> size) {
    const std::string id = util::new_uuid_v4();
    Connection c = pool()->acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, phone) VALUES (?, ?, 'x', "
        "'2000-01-01', ?)",
        id, last, phone);
    if (size)
      c.execute(
          "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES (?, 'size-1', ?)",
          id, *size);
    return id;
  }

  // Every patient in the order of `keys`, read one keyset page of `limit` rows at a time.
  std::vector<std::string> walk(const PatientOrderKeys& order, std::size_t limit) {
    std::vector<std::string> ids;
    std::optional<std::vector<SqlArg>> after;
    for (int guard = 0; guard < 100; ++guard) {
      std::vector<std::string> conditions;
      std::vector<SqlArg> args;
      if (after) {
        KeysetCondition condition = keyset_page_condition(order.keys, *after);
        conditions.push_back(condition.sql);
        args = condition.args;
      }
      Connection c = pool()->acquire();
      Statement s = c.prepare(build_patient_page_query(order.keys, conditions, limit));
      bind_search_arguments(s, 1, args);
      bind_order_parameters(s, order);
      std::size_t rows = 0;
      while (s.step()) {
        ++rows;
        ids.push_back(s.column<std::string>(0));
        std::vector<SqlArg> values;
        for (std::size_t i = 0; i < order.keys.size(); ++i) {
          values.push_back(read_page_key_value(s, "k" + std::to_string(i), order.kinds[i]));
        }
        after = values;
      }
      if (rows < limit) return ids;
    }
    ADD_FAILURE() << "the walk does not end";
    return ids;
  }
};

TEST_F(DbPatientOrder, CustomFieldIdsAreCheckedBeforeTheyReachSql) {
  const std::vector<std::string> refused = {
      "", "has blank", std::string(65, 'a'), "x') OR 1=1 --", "unknown", "doc-field", "size-1\n",
  };
  {
    // Definitions under malformed ids exist, so only the id check can refuse them.
    Connection c = pool()->acquire();
    for (const std::string& id : {refused[1], refused[2], refused[3]}) {
      c.execute(
          "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES (?, ?, "
          "'text', "
          "'patient')",
          id, "label " + id);
    }
  }
  for (const std::string& id : refused) {
    const PatientSearchSort sort{PatientSortKind::Custom, id};
    try {
      patient_order_keys(pool(), sort, SortDir::Asc);
      ADD_FAILURE() << "accepted: " << id;
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError) << id;
      EXPECT_EQ(error.message(), "The search sort key is not valid.") << id;
    }
  }
  const auto number =
      patient_order_keys(pool(), {PatientSortKind::Custom, "size-1"}, SortDir::Desc);
  const auto text =
      patient_order_keys(pool(), {PatientSortKind::Custom, "colour_2"}, SortDir::Desc);
  const std::vector<SqlArgKind> number_kinds = {SqlArgKind::Integer, SqlArgKind::Real,
                                                SqlArgKind::Text, SqlArgKind::Text};
  EXPECT_EQ(number.kinds, number_kinds);
  EXPECT_EQ(text.kinds[1], SqlArgKind::Text);
  EXPECT_NE(text.keys[1].expr.find("COLLATE NOCASE"), std::string::npos);
  // The checked id travels as a bound value: no key's SQL text holds it.
  for (const auto* order : {&number, &text}) {
    for (const SortKey& key : order->keys) {
      EXPECT_EQ(key.expr.find("size-1"), std::string::npos) << key.expr;
      EXPECT_EQ(key.expr.find("colour_2"), std::string::npos) << key.expr;
    }
  }
  EXPECT_EQ(number.sort_field_id, "size-1");
  EXPECT_EQ(text.sort_field_id, "colour_2");
  EXPECT_EQ(patient_order_keys(pool(), {PatientSortKind::Phone, ""}, SortDir::Asc).sort_field_id,
            std::nullopt);
  // A 64-character id is the longest accepted.
  {
    Connection c = pool()->acquire();
    c.execute(
        "INSERT INTO custom_field_definitions (id, label, field_type, scope) VALUES (?, 'Long', "
        "'text', "
        "'patient')",
        std::string(64, 'z'));
  }
  EXPECT_NO_THROW(
      patient_order_keys(pool(), {PatientSortKind::Custom, std::string(64, 'z')}, SortDir::Asc));
}

TEST_F(DbPatientOrder, BlankPhonesAndValuesComeLastInBothDirections) {
  const std::string p1 = add("b", "1", "9");
  const std::string p3 = add("c", "3", "10");
  const std::string p2 = add("a", "2", "abc");  // not a number: sorts as 0
  const std::string blank = add("e", "  ", "  ");
  const std::string none = add("d", std::nullopt, std::nullopt);

  struct Case {
    PatientSearchSort sort;
    SortDir dir;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {{PatientSortKind::Phone, ""},
       SortDir::Desc,
       {p3, p2, p1, blank, none}},  // "  " after "" descending
      {{PatientSortKind::Phone, ""}, SortDir::Asc, {p1, p2, p3, none, blank}},
      {{PatientSortKind::Custom, "size-1"}, SortDir::Desc, {p3, p1, p2, none, blank}},
      {{PatientSortKind::Custom, "size-1"}, SortDir::Asc, {p2, p1, p3, none, blank}},
      {{PatientSortKind::LastName, ""}, SortDir::Desc, {blank, none, p3, p1, p2}},
  };
  for (const Case& c : cases) {
    const PatientOrderKeys order = patient_order_keys(pool(), c.sort, c.dir);
    EXPECT_EQ(order.keys.size(), order.kinds.size());
    EXPECT_EQ(walk(order, 2), c.order) << order.keys[0].expr;
  }
}

TEST_F(DbPatientOrder, EverySortFillsNameKeysAndTiesBreakByNameThenId) {
  const std::string a = add("b", std::nullopt, std::nullopt);
  const std::string b = add("a", std::nullopt, std::nullopt);
  const PatientOrderKeys dob = patient_order_keys(pool(), {PatientSortKind::Dob, ""}, SortDir::Asc);
  EXPECT_FALSE(patient_repository::has_missing_name_keys(pool()));
  EXPECT_EQ(dob.keys[0].expr, "p.date_of_birth");

  const PatientOrderKeys count =
      patient_order_keys(pool(), {PatientSortKind::DocumentCount, ""}, SortDir::Desc);
  ASSERT_EQ(count.keys.size(), 3u);
  EXPECT_EQ(count.keys[1].expr, kNameKeyExpression);
  EXPECT_FALSE(count.keys[1].descending);
  EXPECT_FALSE(count.keys[2].descending);
  EXPECT_EQ(walk(count, 1), (std::vector<std::string>{b, a}));  // equal counts: name key ascending

  const PatientOrderKeys updated =
      patient_order_keys(pool(), {PatientSortKind::LastUpdated, ""}, SortDir::Desc);
  const PatientOrderKeys dated =
      patient_order_keys(pool(), {PatientSortKind::DocumentDate, ""}, SortDir::Desc);
  ASSERT_EQ(updated.keys.size(), dated.keys.size());
  for (std::size_t i = 0; i < updated.keys.size(); ++i) {
    EXPECT_EQ(updated.keys[i].expr, dated.keys[i].expr);
    EXPECT_EQ(updated.keys[i].descending, dated.keys[i].descending);
  }
  EXPECT_EQ(updated.kinds, dated.kinds);
}

}  // namespace
}  // namespace keldrin::db::search_page
