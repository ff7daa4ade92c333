#include "keldrin/core/import/external_link.hpp"

#include <gtest/gtest.h>

#include "document_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/statement.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::import {
namespace {

using keldrin::testing::error_of;

TEST(ExternalLink, RecordKeysAreNormalisedOrRefusedByField) {
  EXPECT_EQ(external_link_from_record("nexus", "  Site-A:42 ", "rec_1.2"),
            (ExternalLinkKey{"nexus", "site-a:42", "rec_1.2"}));
  EXPECT_EQ(external_link_from_record("nexus", "a", std::string(128, 'x')).external_id.size(),
            128u);
  struct Case {
    std::string system, site, id, message;
  } cases[] = {
      {"Nexus", "a", "1", "The system of the outside record is not valid."},
      {"nexus", "site a", "1", "The site of the outside record is not valid."},
      {"nexus", "site?", "1", "The site of the outside record is not valid."},
      {"nexus", "   ", "1", "The site of the outside record is not valid."},
      {"nexus", "a", std::string(129, 'x'), "The id of the outside record is not valid."},
      {"nexus", "a", "a/b", "The id of the outside record is not valid."},
      {"nexus", "a", "a\u200Bb", "The id of the outside record is not valid."},
      {"nexus", "a", "", "The id of the outside record is not valid."},
  };
  for (const auto& c : cases) {
    const AppError e = error_of([&] { external_link_from_record(c.system, c.site, c.id); });
    EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(e.message(), c.message) << c.site << " " << c.id;
  }
}

TEST(ExternalLink, LabelsComeFromTheFileNumber) {
  EXPECT_EQ(external_link_label("nexus", std::string("  #A-17 ")), "#A-17");
  EXPECT_EQ(external_link_label("other", std::nullopt), std::nullopt);
  const std::string none = "This outside record has no file number, so it cannot be linked.";
  for (const std::optional<std::string>& number :
       {std::optional<std::string>{}, std::optional<std::string>("  "),
        std::optional<std::string>("#"), std::optional<std::string>(" # ")})
    EXPECT_EQ(error_of([&] { external_link_label("nexus", number); }).message(), none);
  EXPECT_EQ(error_of([] { external_link_label("nexus", std::string(41, '7')); }).message(),
            "The file number of the outside record is not valid.");
  EXPECT_EQ(error_of([] { external_link_label("nexus", std::string("12\u202E34")); }).message(),
            "The file number of the outside record is not valid.");
}

TEST(ExternalLink, RowsReadBackWithAndWithoutLabel) {
  keldrin::testing::TempVault vault;
  const std::string patient = documenttest::add_patient(*vault.pool());
  db::Connection c = vault.pool()->acquire();
  c.execute(
      "INSERT INTO external_links (id, system, instance, external_id, patient_id, label) VALUES "
      "('l1', 'nexus', 'site-a', 'r1', ?1, '#A-17'), ('l2', 'nexus', 'site-a', 'r2', ?1, NULL)",
      patient);
  db::Statement s = c.prepare(
      "SELECT id, system, instance, external_id, patient_id, label, created_at FROM external_links "
      "ORDER BY id");
  const auto rows = db::read_result_rows(s);
  ASSERT_EQ(rows.size(), 2u);
  const records::ExternalLink a = external_link_from_row(rows[0]);
  EXPECT_EQ(a.id, "l1");
  EXPECT_EQ(a.instance, "site-a");
  EXPECT_EQ(a.patient_id, patient);
  EXPECT_EQ(a.label, "#A-17");
  EXPECT_EQ(a.created_at.size(), 24u);
  EXPECT_EQ(a.created_at.back(), 'Z');
  EXPECT_FALSE(external_link_from_row(rows[1]).label.has_value());
}

}  // namespace
}  // namespace keldrin::import
