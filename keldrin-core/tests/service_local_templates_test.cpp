// Template records and files of the local service over a real encrypted vault.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "held_open.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "template_package_fixtures.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::ServiceVault;
using testing::packages::package_bytes;

records::CreateTemplateRequest request(std::string name, std::string format = "docx") {
  return {std::move(name), std::move(format), {}};
}

records::UpdateTemplateRequest update_of(const records::DocumentTemplate& t) {
  return {t.id, t.name, t.output_format, t.config, t.version};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TemplateRecords : public ::testing::Test {
 protected:
  fs::path stored(const std::string& id) const { return vault.data_folder() / "templates" / id; }
  fs::path session(const std::string& id) const {
    return vault.data_folder() / ".template-edit" / id;
  }
  fs::path marker(const std::string& id) const {
    return vault.data_folder() / ".template-edit-invalidated" / id;
  }
  ServiceVault vault;
};

TEST_F(TemplateRecords, CreatedFilesAreSealedAndReadBackWithTheirDigest) {
  for (const std::string format : {"docx", "pptx", "odt"}) {
    SCOPED_TRACE(format);
    const auto bytes = package_bytes(format);
    const auto created =
        vault.service().update_template_file(request("Letter " + format, format), bytes);
    EXPECT_EQ(created.version, 0);
    EXPECT_FALSE(created.file_sha256);
    const std::string on_disk = read_text(stored(created.id));
    EXPECT_TRUE(on_disk.starts_with("KDEF")) << "a template lies in the clear";
    EXPECT_EQ(on_disk.find("word/document.xml"), std::string::npos);
    EXPECT_EQ(vault.service().get_template_file(created.id, 0), bytes);
    EXPECT_EQ(vault.service().read_template_package(created.id, 0), util::sha256_hex(bytes));
    EXPECT_EQ(vault.service().get_template(created.id), created);
  }
  EXPECT_EQ(vault.service().list_templates().size(), 3u);
}

TEST_F(TemplateRecords, RefusedCreatesLeaveNothingBehind) {
  const auto docx = package_bytes("docx");
  vault.service().update_template_file(request("Recall"), docx);
  const std::string uuid = util::new_uuid_v4();
  struct Case {
    const char* label;
    std::function<void()> run;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"name taken in another case",
       [&] { vault.service().update_template_file(request("RECALL"), docx); },
       "ValidationError: a template named \"RECALL\" already exists"},
      {"id that is no UUID",
       [&] { vault.service().create_template_from_data(request("A"), docx, "not-a-uuid"); },
       "ValidationError: template id is invalid"},
      {"id with a slash",
       [&] { vault.service().create_template_from_data(request("A"), docx, "a/b"); },
       "ValidationError: Invalid id: contains path traversal characters"},
      {"bytes of another format",
       [&] { vault.service().create_template_from_data(request("A", "odt"), docx, uuid); },
       "ValidationError: that file is not a valid OpenDocument (.odt) document"},
      {"unknown format",
       [&] { vault.service().create_template_from_data(request("A", "xlsx"), docx, uuid); },
       "ValidationError: the \"xlsx\" format is not available yet"},
      {"unreadable source",
       [&] { vault.service().create_template(request("A"), "/nonexistent/x.docx"); },
       "ValidationError: could not read the template file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(outcome(c.run).starts_with(c.expected)) << outcome(c.run);
  }
  EXPECT_EQ(vault.service().list_templates().size(), 1u);
  EXPECT_FALSE(fs::exists(stored(uuid)));
}

TEST_F(TemplateRecords, AFileThatCannotBeWrittenTakesItsRowWithIt) {
  // A file where the templates folder belongs: the row goes in, the file write fails.
  write_text(vault.data_folder() / "templates", "in the way");
  const auto answer = outcome(
      [&] { vault.service().update_template_file(request("Consent"), package_bytes("docx")); });
  EXPECT_TRUE(answer.starts_with("IoError")) << answer;
  fs::remove(vault.data_folder() / "templates");
  EXPECT_TRUE(vault.service().list_templates().empty());
  // The name is free again.
  EXPECT_EQ(vault.service().update_template_file(request("Consent"), package_bytes("docx")).name,
            "Consent");
}

TEST_F(TemplateRecords, WithoutItsKeyAnEncryptedVaultStoresNoTemplate) {
  const auto keyless = vault.service_without_keys();
  const auto answer =
      outcome([&] { keyless->update_template_file(request("Clear"), package_bytes("docx")); });
  EXPECT_TRUE(answer.starts_with("CryptoError")) << answer;
  EXPECT_TRUE(vault.service().list_templates().empty());
  const auto created =
      vault.service().update_template_file(request("Sealed"), package_bytes("docx"));
  EXPECT_TRUE(
      outcome([&] { keyless->get_template_file(created.id, 0); }).starts_with("CryptoError"));
}

TEST_F(TemplateRecords, ReadsByVersionAndDeletesCheckTheVersion) {
  const auto created = vault.service().update_template_file(request("Plan"), package_bytes("docx"));
  const std::string modified =
      "Conflict: This template was modified by another session. Please reload and try again.";
  EXPECT_EQ(outcome([&] { vault.service().get_template_file(created.id, 1); }), modified);
  EXPECT_EQ(outcome([&] { vault.service().delete_template(created.id, 1); }), modified);
  EXPECT_TRUE(fs::exists(stored(created.id)));
  fs::remove(stored(created.id));
  EXPECT_EQ(outcome([&] { vault.service().get_template_file(created.id, 0); }),
            "NotFound: template file " + created.id);
  EXPECT_EQ(vault.service().read_template_package(created.id, 0), std::nullopt);
  // A missing file does not stop the delete.
  vault.service().delete_template(created.id, 0);
  EXPECT_EQ(outcome([&] { vault.service().delete_template(created.id, 0); }),
            "NotFound: template " + created.id + " not found");
}

TEST_F(TemplateRecords, DeleteKeepsACopyAWordProcessorHoldsAndMarksIt) {
  const auto held = vault.service().update_template_file(request("Held"), package_bytes("docx"));
  const auto idle = vault.service().update_template_file(request("Idle"), package_bytes("docx"));
  write_text(session(held.id) / "Held.docx", "copy");
  write_text(session(held.id) / "~$Held.docx", "owner");
  write_text(session(idle.id) / "Idle.docx", "copy");
  vault.service().delete_template(held.id, 0);
  vault.service().delete_template(idle.id, 0);
  EXPECT_TRUE(fs::exists(session(held.id) / "Held.docx"));
  EXPECT_EQ(read_text(marker(held.id)), "committed template deleted");
  EXPECT_FALSE(fs::exists(session(idle.id)));
  EXPECT_FALSE(fs::exists(marker(idle.id)));
  EXPECT_FALSE(fs::exists(stored(held.id)));
}

TEST_F(TemplateRecords, UploadsAreCheckedForTheirFormatBeforeTheCatalogueChanges) {
  const auto created =
      vault.service().update_template_file(request("Report"), package_bytes("docx"));
  auto unknown = update_of(created);
  unknown.output_format = "xlsx";
  EXPECT_EQ(outcome([&] { vault.service().upload_template_edit(unknown, package_bytes("docx")); }),
            "ValidationError: the \"xlsx\" format is not available yet");
  auto wrong_bytes = update_of(created);
  EXPECT_EQ(
      outcome([&] { vault.service().upload_template_edit(wrong_bytes, package_bytes("odt")); }),
      "ValidationError: that file is not a valid Word (.docx) document");
  EXPECT_EQ(vault.service().get_template(created.id).version, 0);

  // A copy staged from version 0 is marked stale by the replacement.
  write_text(session(created.id) / "Report.docx", "copy");
  write_text(session(created.id) / ".base-version", "0");
  const auto odt = package_bytes("odt");
  auto to_odt = update_of(created);
  to_odt.output_format = "odt";
  const auto updated = vault.service().upload_template_edit(to_odt, odt);
  EXPECT_EQ(updated.version, 1);
  EXPECT_EQ(updated.file_sha256, util::sha256_hex(odt));
  EXPECT_EQ(vault.service().get_template_file(created.id, 1), odt);
  EXPECT_EQ(read_text(marker(created.id)), "committed template replaced");
  // A stale expected version is refused and the marker this call wrote is taken back.
  fs::remove(marker(created.id));
  EXPECT_TRUE(
      outcome([&] { vault.service().upload_template_edit(to_odt, odt); }).starts_with("Conflict"));
  EXPECT_FALSE(fs::exists(marker(created.id)));
}

TEST_F(TemplateRecords, MetadataUpdatesKeepTheFormatAndMoveTheCopyAlong) {
  const auto created =
      vault.service().update_template_file(request("Notes"), package_bytes("docx"));
  write_text(session(created.id) / ".base-version", "0");
  auto other_format = update_of(created);
  other_format.output_format = "odt";
  EXPECT_EQ(outcome([&] { vault.service().update_template(other_format, std::nullopt); }),
            "ValidationError: changing a template's format requires uploading a new file in that "
            "format");
  auto renamed = update_of(created);
  renamed.name = "Notes 2";
  EXPECT_EQ(vault.service().update_template(renamed, std::nullopt).version, 1);
  EXPECT_EQ(read_text(session(created.id) / ".base-version"), "1");
  EXPECT_FALSE(fs::exists(marker(created.id)));
}

TEST_F(TemplateRecords, ReleaseNeverDeletesACopyAnotherProcessHoldsOpen) {
  const auto created = vault.service().update_template_file(request("Open"), package_bytes("docx"));
  const fs::path copy = session(created.id) / "Open.docx";
  write_text(copy, "copy");
  // The word processor: holds the copy open until told to let go.
  testing::HeldOpen held(copy, O_RDONLY);
  ASSERT_TRUE(held.opened());
  EXPECT_EQ(outcome([&] { vault.service().release_template_edit_copy(created.id); }),
            "ValidationError: Close the document in Word before discarding this copy.");
  EXPECT_TRUE(fs::exists(copy));
  held.stop();
  EXPECT_EQ(outcome([&] { vault.service().discard_template_edits(created.id); }),
            "ValidationError: this live staged edit session requires explicit confirmation before "
            "its working copy can be deleted");
  vault.service().release_template_edit_copy(created.id);
  EXPECT_FALSE(fs::exists(session(created.id)));
  EXPECT_EQ(outcome([&] { vault.service().discard_template_edits(created.id); }), "ok");
}

TEST_F(TemplateRecords, StagedCopiesMoveThroughTheirStates) {
  const auto original = package_bytes("docx");
  const auto created = vault.service().update_template_file(request("~.Recall/Letter"), original);
  const std::string stale =
      "Conflict: the staged edit session is stale; reopen the template editor";
  EXPECT_EQ(outcome([&] { vault.service().get_template_edit_state(created.id, 0); }),
            "ValidationError: no staged edit session for this template");

  // Staged: a plain copy with its base recorded.
  const fs::path copy = vault.service().save_template_edits(created.id);
  EXPECT_EQ(copy, session(created.id) / "Recall_Letter.docx");
  EXPECT_EQ(platform::read_file(copy, 1 << 20), original);
  EXPECT_EQ(read_text(session(created.id) / ".base-version"), "0");
  EXPECT_EQ(read_text(session(created.id) / ".base-sha256"), util::sha256_hex(original));
  EXPECT_TRUE(fs::exists(session(created.id) / ".synced"));

  // Edited and staged again: the copy is reused with its edits.
  auto edited_entries = testing::packages::with(
      testing::packages::docx_entries(), "word/document.xml",
      "<w:document " + testing::packages::kW + "><w:body><w:p/><w:p/></w:body></w:document>");
  const auto edited = testing::make_zip(edited_entries);
  write_text(copy, std::string(edited.begin(), edited.end()));
  EXPECT_EQ(vault.service().save_template_edits(created.id), copy.string());
  EXPECT_EQ(vault.service().get_template_sync_status(created.id), edited);

  // A damaged copy is refused and nothing moves.
  write_text(copy, "not a package");
  EXPECT_EQ(outcome([&] { vault.service().get_template_edit_state(created.id, 0); }),
            "ValidationError: that file is not a valid Word (.docx) document");
  EXPECT_EQ(vault.service().get_template(created.id).version, 0);

  // Saved: the copy becomes version 1 and the session follows it.
  write_text(copy, std::string(edited.begin(), edited.end()));
  EXPECT_EQ(outcome([&] { vault.service().get_template_edit_state(created.id, 1); }), stale);
  const auto saved = vault.service().get_template_edit_state(created.id, 0);
  EXPECT_EQ(saved.version, 1);
  EXPECT_EQ(saved.file_sha256, util::sha256_hex(edited));
  EXPECT_EQ(vault.service().get_template_file(created.id, 1), edited);
  EXPECT_EQ(read_text(session(created.id) / ".base-version"), "1");
  EXPECT_EQ(read_text(session(created.id) / ".base-sha256"), util::sha256_hex(edited));

  // Replaced elsewhere while the copy holds unsaved edits: the copy is stale and kept.
  auto upload = update_of(saved);
  vault.service().upload_template_edit(upload, original);
  write_text(copy, "unsaved work");
  EXPECT_EQ(outcome([&] { vault.service().save_template_edits(created.id); }),
            "ValidationError: this staged edit session is stale after the template was replaced; "
            "close the word processor and reopen Edit content");
  EXPECT_EQ(read_text(copy), "unsaved work");
  EXPECT_EQ(outcome([&] { vault.service().get_template_sync_status(created.id); }), stale);

  // Once the copy is clean again it is settled and staged anew from the new file.
  write_text(copy, std::string(edited.begin(), edited.end()));
  EXPECT_EQ(vault.service().save_template_edits(created.id), copy.string());
  EXPECT_EQ(platform::read_file(copy, 1 << 20), original);
  EXPECT_EQ(read_text(session(created.id) / ".base-version"), "2");
  EXPECT_FALSE(fs::exists(marker(created.id)));
}

TEST_F(TemplateRecords, TheSyncPassSendsACopyOnceItHasSettled) {
  using State = records::TemplateSyncState;
  const auto created = vault.service().update_template_file(request("Sync"), package_bytes("docx"));
  const fs::path copy = vault.service().save_template_edits(created.id);
  const auto pass = [&](bool send) {
    const auto entries = vault.service().read_staged_template_file(send);
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? records::TemplateSyncEntry{} : entries.front();
  };
  EXPECT_EQ(pass(true).state, State::Synced);

  const auto edited = testing::make_zip(testing::packages::with(
      testing::packages::docx_entries(), "word/document.xml",
      "<w:document " + testing::packages::kW + "><w:body><w:p/></w:body></w:document>"));
  write_text(copy, std::string(edited.begin(), edited.end()));
  EXPECT_EQ(pass(false).state, State::Pending);
  EXPECT_EQ(pass(true).state, State::Pending);  // first seen: waits for one more pass
  EXPECT_EQ(vault.service().get_template(created.id).version, 0);
  const auto imported = pass(true);
  EXPECT_EQ(imported.state, State::Imported);
  EXPECT_EQ(imported.version, 1);
  EXPECT_EQ(vault.service().get_template_file(created.id, 1), edited);
  EXPECT_EQ(pass(true).state, State::Synced);

  // A copy that is no package fails once and is not sent again while it stays so.
  write_text(copy, "broken");
  pass(true);
  const auto failed = pass(true);
  EXPECT_EQ(failed.state, State::Failed);
  EXPECT_EQ(failed.failure_code, records::SyncFailureCode::InvalidFormat);
  EXPECT_EQ(pass(true).state, State::Failed);
  EXPECT_EQ(vault.service().get_template(created.id).version, 1);

  // An upload from elsewhere waits while this copy holds edits not yet sent; once the copy
  // is back to what was sent, the upload replaces the file and the copy is only reported.
  auto upload = update_of(vault.service().get_template(created.id));
  EXPECT_EQ(outcome([&] { vault.service().upload_template_edit(upload, package_bytes("docx")); }),
            "ValidationError: This template is being edited on the clinic host; try again when "
            "that edit is saved.");
  write_text(copy, std::string(edited.begin(), edited.end()));
  vault.service().upload_template_edit(upload, package_bytes("docx"));
  EXPECT_EQ(pass(true).state, State::Invalidated);
  EXPECT_EQ(vault.service().get_template(created.id).version, 2);
}

}  // namespace
}  // namespace keldrin::service
