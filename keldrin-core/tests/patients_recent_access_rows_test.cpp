#include "keldrin/core/patients/recent_access_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

std::vector<ResultRow> rows_of(Connection& c, const std::string& sql) {
  Statement statement = c.prepare(sql);
  return read_result_rows(statement);
}

bool same(const records::RecentPatientAccess& a, const records::RecentPatientAccess& b) {
  return a.patient_id == b.patient_id && a.last_name == b.last_name &&
         a.first_name == b.first_name && a.accessed_at == b.accessed_at;
}

TEST(RecentAccessRows, ColumnsAreReadByNameAndNullIsEmpty) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  const auto rows = rows_of(
      c,
      "SELECT 'extra' AS note, '2024-03-05T14:07:09.042Z' AS accessed_at, 'Ann' AS first_name, "
      "'Doe' AS last_name, 'p1' AS patient_id "
      "UNION ALL SELECT NULL, '2024-03-06T00:00:00.000Z', '', 'Roe', 'p2' "
      "UNION ALL SELECT NULL, '2024-03-07T00:00:00.000Z', NULL, 'Poe', 'p3'");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(same(decode_recent_patient_access_row(rows[0]),
                   {"p1", "Doe", "Ann", "2024-03-05T14:07:09.042Z"}));
  EXPECT_TRUE(same(decode_recent_patient_access_row(rows[1]),
                   {"p2", "Roe", "", "2024-03-06T00:00:00.000Z"}));
  EXPECT_TRUE(same(decode_recent_patient_access_row(rows[2]),
                   {"p3", "Poe", "", "2024-03-07T00:00:00.000Z"}));
}

TEST(RecentAccessRows, TheFirstBadColumnFailsTheRowAndIsNamed) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  struct Case {
    const char* select;
    const char* column;
  };
  const Case cases[] = {
      {"SELECT 'p' AS patient_id, 'D' AS last_name, 'A' AS first_name, 5 AS accessed_at",
       "accessed_at"},
      {"SELECT 'p' AS patient_id, 'D' AS last_name, 'A' AS first_name", "accessed_at"},
      {"SELECT 'p' AS patient_id, 2.5 AS last_name, X'00' AS first_name, 5 AS accessed_at",
       "last_name"},
      {"SELECT 'p' AS patient_id, 'D' AS last_name, CAST(X'FF' AS TEXT) AS first_name, 't' AS "
       "accessed_at",
       "first_name"},
      {"SELECT 'D' AS last_name", "patient_id"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.select);
    const auto rows = rows_of(c, k.select);
    ASSERT_EQ(rows.size(), 1u);
    try {
      decode_recent_patient_access_row(rows[0]);
      ADD_FAILURE() << "decoded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DatabaseError);
      EXPECT_NE(e.message().find(std::string("`") + k.column + "`"), std::string::npos)
          << e.message();
    }
  }
}

}  // namespace
}  // namespace keldrin::db
