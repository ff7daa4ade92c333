// Files given as bytes stored through the local service on a real encrypted vault: numbered
// messages, any extension stored, and the smart tags brought up to date even for one file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

using testing::make_patient;
using testing::outcome;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(LocalPastedFiles, FilesAreNumberedAnyExtensionIsStoredAndOneFileGetsItsSmartTag) {
  testing::ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const records::ImportResult result = vault.service().upload(
      patient.id, {{"notes.xyz", bytes_of("plain notes")}, {"b.txt", bytes_of("b")}, {"c.txt", {}}},
      std::nullopt);
  EXPECT_EQ(result.imported, 2u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_EQ(result.errors, std::vector<std::string>{"pasted file 3: the file is empty"});
  ASSERT_EQ(result.document_ids.size(), 2u);

  const auto other = make_patient(vault.service(), "Berg", "Bo");
  const records::ImportResult single =
      vault.service().upload(other.id, {{"only.txt", bytes_of("only")}}, std::nullopt);
  ASSERT_EQ(single.document_ids.size(), 1u);
  db::Connection connection = vault.service().pool().acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM document_tags WHERE document_id = ? AND tag_id = ?",
                single.document_ids[0], std::string(db::kInitialDocumentationTagId)),
            1);
}

TEST(LocalPastedFiles, APatientIdWithPathCharactersStoresNothing) {
  testing::ServiceVault vault;
  const auto patient = make_patient(vault.service());
  EXPECT_EQ(outcome([&] {
              vault.service().upload("../" + patient.id, {{"a.txt", bytes_of("a")}}, std::nullopt);
            }),
            "ValidationError: Invalid patient_id: contains path traversal characters");
  EXPECT_TRUE(vault.service().list_documents(patient.id).empty());
}

}  // namespace
}  // namespace keldrin::service
