// Names of exported files: safe on Windows, inside their folder, unique without regard to
// case; and the destination check of a single exported document.

#include <gtest/gtest.h>

#include "keldrin/core/storage/export_names.hpp"
#include "outcome.hpp"

namespace keldrin::storage {
namespace {

TEST(ExportNames, SanitizeMakesSafeNames) {
  const std::string long_stem(200 - 5, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-ray: left/right?.jpg", "x-ray_ left_right_.jpg"},
      {"report. ", "report"},
      {"...", "unnamed"},
      {"   ", "unnamed"},
      {"con.pdf", "_con.pdf"},
      {"CON", "_CON"},
      {"Lpt9.tar.gz", "_Lpt9.tar.gz"},
      {"console.pdf", "console.pdf"},
      {"COM10.txt", "COM10.txt"},
      {".con", ".con"},
      {"tab\there", "tab_here"},
      {long_stem + ".jpeg", std::string(115, 'a') + ".jpeg"},
      {std::string(120, 'b'), std::string(120, 'b')},
      {std::string(121, 'b'), std::string(120, 'b')},
      {"\xc3\xa9" + std::string(120, 'c'), "\xc3\xa9" + std::string(119, 'c')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_export_file_name(in), out) << in;
}

TEST(ExportNames, UniqueNamesIgnoreCaseAndNumberBeforeTheExtension) {
  UsedNames files;
  EXPECT_EQ(unique_export_file_name("scan.jpg", files), "scan.jpg");
  EXPECT_EQ(unique_export_file_name("Scan.jpg", files), "Scan (2).jpg");
  EXPECT_EQ(unique_export_file_name("SCAN.JPG", files), "SCAN (3).JPG");
  EXPECT_EQ(unique_export_file_name("unnamed", files), "unnamed");
  EXPECT_EQ(unique_export_file_name("unnamed", files), "unnamed (2)");
  EXPECT_EQ(unique_export_file_name(".profile", files), ".profile");
  EXPECT_EQ(unique_export_file_name(".profile", files), ".profile (2)");
  UsedNames folders;
  EXPECT_EQ(unique_export_folder_name("Smith, Ann [12345678]", folders), "Smith, Ann [12345678]");
  EXPECT_EQ(unique_export_folder_name("SMITH, ANN [12345678]", folders),
            "SMITH, ANN [12345678] (2)");
  EXPECT_EQ(unique_export_folder_name("a.b", folders), "a.b");
  EXPECT_EQ(unique_export_folder_name("a.b", folders), "a.b (2)");
}

TEST(ExportNames, DestinationKeepsTheDocumentExtension) {
  struct Case {
    std::string stored;
    std::string destination;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a.jpg", "/out/Photo.JPG", true},   {"a.jpg", "/out/photo.jpeg", false},
      {"a.jpg", "/out/photo", false},      {"a", "/out/photo", true},
      {"a.jpg", "/out/photo..jpg", false}, {"a.jpg", "/out/con.jpg", false},
      {"a.jpg", "/out/..", false},         {"a.\xc3\xa9", "/out/b.\xc3\x89", false},
      {"a.pdf", "/out/b:c.pdf", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        testing::outcome([&] { check_export_destination_name(c.stored, c.destination); }) == "ok",
        c.accepted)
        << c.destination;
  }
  EXPECT_EQ(testing::outcome([] { check_export_destination_name("a.jpg", "/out/b.png"); }),
            "ValidationError: Export name must keep the document extension and contain no path "
            "separators");
}

}  // namespace
}  // namespace keldrin::storage
