// Patient files written through the local service on a real encrypted vault: the whole patient
// or a selection of its documents, the selection refused before anything is read or written.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "temp_dir.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::make_patient;
using testing::outcome;
using testing::store_document;

std::set<std::string> exported_ids(const fs::path& file) {
  std::set<std::string> ids;
  for (const auto& document : transfer::open_patient_file(file).manifest.documents) {
    ids.insert(document.source_id);
  }
  return ids;
}

class LocalExports : public ::testing::Test {
 protected:
  LocalService& service() { return vault_.service(); }
  std::string add_document(const std::string& patient, const std::string& name) {
    return store_document(vault_, patient, name,
                          std::vector<std::uint8_t>(name.begin(), name.end()))
        .id;
  }

  testing::ServiceVault vault_;
  testing::TempDir out_{"keldrin-exports"};
  records::Patient patient_ = make_patient(vault_.service());
  records::Patient other_ = make_patient(vault_.service(), "Berg", "Bo");
  std::string first_ = add_document(patient_.id, "first.txt");
  std::string second_ = add_document(patient_.id, "second.txt");
  std::string foreign_ = add_document(other_.id, "foreign.txt");
};

TEST_F(LocalExports, TheWholePatientOrTheSelectedDocumentsAreWritten) {
  const fs::path whole = out_ / "whole.kdx";
  const records::PatientExportReport all = service().export_patient_package_to(patient_.id, whole);
  EXPECT_EQ(all.bytes_written, fs::file_size(whole));
  EXPECT_FALSE(all.documents);
  EXPECT_EQ(exported_ids(whole), (std::set<std::string>{first_, second_}));

  // Named twice, once in capitals, plus another patient's document and an unknown one: the
  // patient's document travels once and nothing else does.
  std::string shouted = second_;
  for (char& c : shouted) c = static_cast<char>(std::toupper(c));
  const fs::path picked = out_ / "picked.kdx";
  const records::PatientExportReport some = service().export_documents(
      patient_.id, {second_, shouted, foreign_, util::new_uuid_v4()}, picked);
  EXPECT_EQ(some.documents, 1u);
  EXPECT_EQ(some.bytes_written, fs::file_size(picked));
  EXPECT_EQ(exported_ids(picked), std::set<std::string>{second_});
}

TEST_F(LocalExports, TheInMemoryPackageIsTheFileTheWrittenExportHolds) {
  const fs::path whole = out_ / "whole.kdx";
  service().export_patient_package_to(patient_.id, whole);
  const records::Bytes package = service().export_patient_package(patient_.id);
  std::ifstream in(whole, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each build stamps its own time; everything else is the same file.
  const auto unstamped = [](std::string file) {
    return std::regex_replace(file, std::regex(R"("createdAt":"[^"]*")"), R"("createdAt":"")");
  };
  EXPECT_EQ(unstamped(std::string(package.begin(), package.end())), unstamped(written));
  EXPECT_EQ(outcome([&] { service().export_patient_package("x"); }).rfind("ValidationError", 0),
            0u);
}

TEST_F(LocalExports, SelectionsThatExportNothingAreRefusedAndWriteNoFile) {
  std::vector<std::string> too_many(10'001, first_);
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no ids", {}, "ValidationError: Select at least one document to export."},
      {"10,001 ids", too_many, "ValidationError: Too many documents selected for one export."},
      {"an id of 35 characters",
       {first_, first_.substr(1)},
       "ValidationError: A selected document id is not valid."},
      {"only another patient's documents",
       {foreign_},
       "ValidationError: None of the selected documents belong to this patient."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path destination = out_ / "refused.kdx";
    EXPECT_EQ(outcome([&] { service().export_documents(patient_.id, c.ids, destination); }),
              c.expected);
    EXPECT_FALSE(fs::exists(destination));
  }
  EXPECT_TRUE(fs::is_empty(out_.path()));

  // The largest selection allowed is taken.
  std::vector<std::string> most(10'000, first_);
  EXPECT_EQ(service().export_documents(patient_.id, most, out_ / "most.kdx").documents, 1u);

  const std::string unknown = util::new_uuid_v4();
  EXPECT_EQ(outcome([&] { service().export_patient_package_to(unknown, out_ / "x.kdx"); }),
            "NotFound: Patient not found: " + unknown);
  EXPECT_FALSE(fs::exists(out_ / "x.kdx"));
  const auto keyless = vault_.service_without_keys();
  EXPECT_EQ(outcome([&] { keyless->export_patient_package_to(patient_.id, out_ / "y.kdx"); }),
            "CryptoError: this document is encrypted at rest and the file key is not loaded");
  EXPECT_FALSE(fs::exists(out_ / "y.kdx"));
}

}  // namespace
}  // namespace keldrin::service
