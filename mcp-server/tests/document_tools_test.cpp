#include "document_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/import/direct_import.hpp"
#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/platform/files.hpp"
#include "temp_vault.hpp"

namespace keldrin::mcp_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777u;
}

class OpenDocument : public ::testing::Test {
 protected:
  testing::TempVault vault_;
  McpServerHandler handler_;
  mcp::McpPermissionConfig permissions_ = mcp::default_mcp_permissions();
  fs::path source_dir_;

  void SetUp() override {
    handler_.pool = vault_.pool();
    handler_.storage_path = vault_.data_folder() / "patients";
    source_dir_ = vault_.data_folder().parent_path() / "sources";
    fs::create_directories(source_dir_);
  }

  std::string import_one(const std::string& name, std::string_view content) {
    records::CreatePatientRequest patient;
    patient.first_name = "Open";
    patient.last_name = "Me";
    patient.date_of_birth = "1990-01-01";
    const std::string patient_id = db::patient_repository::create(handler_.pool, patient).id;
    const fs::path source = source_dir_ / name;
    platform::write_file_atomic(source, bytes_of(content));
    import::DirectImportContext context;
    context.storage_root = vault_.data_folder();
    context.keys = &handler_.file_keys;
    context.pool = handler_.pool;
    import::ImportFilesRequest request;
    request.patient_id = patient_id;
    request.file_paths = {source.string()};
    const import::ImportResult result = import::import_files_from_disk(context, request);
    EXPECT_EQ(result.document_ids.size(), 1u);
    return result.document_ids.empty() ? std::string() : result.document_ids.front();
  }

  ToolResult open(const std::string& id) {
    const json arguments{{"id", id}};
    return open_document_tool(ToolCall{handler_, permissions_, "open_document", &arguments});
  }
};

TEST_F(OpenDocument, HandsAPrivateDecryptedCopyToTheLauncher) {
  const std::string id = import_one("letter.md", "# private letter");
  std::vector<fs::path> launched;
  std::string seen;
  handler_.launch_document = [&](const fs::path& path) {
    launched.push_back(path);
    seen = read_text(path);
  };
  EXPECT_EQ(open(id), (ToolResult{"Opened document: letter.md", false}));
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].parent_path(), vault_.data_folder() / ".open-tmp");
  EXPECT_EQ(seen, "# private letter");
  EXPECT_EQ(mode_of(launched[0]), 0600u);
  EXPECT_EQ(mode_of(launched[0].parent_path()), 0700u);
}

TEST_F(OpenDocument, AFailedLaunchRemovesTheCopyAndSaysSo) {
  const std::string id = import_one("scan.md", "# scan");
  fs::path copy;
  handler_.launch_document = [&](const fs::path& path) {
    copy = path;
    throw AppError::io("could not start the program: no such file");
  };
  try {
    open(id);
    FAIL() << "the launch failure must fail the tool";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(error.message(), "Failed to open document");
  }
  EXPECT_FALSE(copy.empty());
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(OpenDocument, BlockedTypesNeverReachTheLauncher) {
  bool launched = false;
  handler_.launch_document = [&](const fs::path&) { launched = true; };
  // The stored name follows the import's extension rule; the name the user gave decides too.
  const std::string id = import_one("notes.md", "MZ pretend");
  vault_.pool()->acquire().execute("UPDATE documents SET original_filename = 'setup.EXE'");
  try {
    open(id);
    FAIL() << "an executable must be refused";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ExecutionBlocked);
  }
  EXPECT_FALSE(launched);
  EXPECT_FALSE(fs::exists(vault_.data_folder() / ".open-tmp" / "notes.md"));
}

TEST(ExportFile, NeverReplacesAndNumbersTakenNames) {
  const fs::path folder =
      fs::temp_directory_path() / ("keldrin-export-test-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  platform::write_file_atomic(folder / "scan.jpg", bytes_of("theirs"));
  platform::write_file_atomic(folder / "scan (2).jpg", bytes_of("theirs too"));

  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"scan.jpg", "scan (3).jpg"},  // two names of someone else's passed over
      {"Scan.JPG", "Scan (4).JPG"},  // case ignored within the call
      {"other.pdf", "other.pdf"},
      {"other.pdf", "other (2).pdf"},
  };
  storage::UsedNames used;
  for (const Case& c : cases) {
    const std::optional<fs::path> written =
        write_new_export_file(folder, c.name, used, bytes_of("ours " + c.name));
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(written->filename().string(), c.expected);
    EXPECT_EQ(read_text(*written), "ours " + c.name);
  }
  EXPECT_EQ(read_text(folder / "scan.jpg"), "theirs");
  EXPECT_EQ(read_text(folder / "scan (2).jpg"), "theirs too");

  // A folder that cannot take the file: nothing written, nothing left behind.
  const fs::path missing = folder / "gone";
  EXPECT_FALSE(write_new_export_file(missing, "x.txt", used, bytes_of("x")).has_value());
  EXPECT_FALSE(fs::exists(missing));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace keldrin::mcp_server
