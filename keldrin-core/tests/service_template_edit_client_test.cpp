// Word-edit copies on a client workstation, against a real local service on an encrypted
// vault as the host. The host is reached through the client's staging context; a thin wrapper
// around it counts requests and can make the host unreachable or busy.

#include "keldrin/core/service/template_edit_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "held_open.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/sync_markers.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "temp_dir.hpp"
#include "template_package_fixtures.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using records::TemplateSyncState;
using testing::outcome;
using testing::ServiceVault;
namespace packages = testing::packages;

constexpr const char* kUnreachable =
    "IoError: the clinic host could not be reached: connection refused";
constexpr const char* kOtherUser =
    "ValidationError: This template's Word copy on this workstation belongs to another user; it "
    "is sent only when they sign in here.";
constexpr const char* kStale =
    "Conflict: the staged edit session is stale; reopen the template editor";

std::vector<std::uint8_t> edited_docx(const std::string& text) {
  return packages::make_zip(packages::with(packages::docx_entries(), "word/document.xml",
                                           "<w:document " + packages::kW +
                                               "><w:body><w:p><w:r><w:t>" + text +
                                               "</w:t></w:r></w:p></w:body></w:document>"));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<TemplateSyncState> states(const std::vector<records::TemplateSyncEntry>& entries) {
  std::vector<TemplateSyncState> result;
  for (const auto& entry : entries) result.push_back(entry.state);
  return result;
}

class ClientCopies : public ::testing::Test {
 protected:
  ClientCopies() {
    auto real = TemplateStagingContext::over(vault.service_ptr());
    TemplateStagingContext context = real;
    context.get_template = [this, real](const std::string& id) {
      ++template_requests;
      if (host_down) throw AppError::io("the clinic host could not be reached: connection refused");
      return real.get_template(id);
    };
    context.send_revision = [this, real](TemplateRevisionUpload upload,
                                         std::vector<std::uint8_t> content) {
      uploads.push_back(upload);
      if (send_failure) throw *send_failure;
      return real.send_revision(std::move(upload), std::move(content));
    };
    client = std::make_unique<TemplateEditClient>(context, client_root.path(),
                                                  [this] { return signed_in; });
  }

  records::DocumentTemplate make_template(const std::string& name = "Recall") {
    return vault.service().update_template_file({name, "docx", {}},
                                                packages::package_bytes("docx"));
  }
  fs::path session(const std::string& id) const {
    return client_root.path() / ".template-edit" / id;
  }
  void sign_in(const std::string& user) { signed_in = ClientSignIn{user, ++generation}; }

  ServiceVault vault;
  testing::TempDir client_root{"kd-client"};
  std::optional<ClientSignIn> signed_in;
  std::uint64_t generation = 0;
  bool host_down = false;
  std::optional<AppError> send_failure;
  int template_requests = 0;
  std::vector<TemplateRevisionUpload> uploads;
  std::unique_ptr<TemplateEditClient> client;
};

TEST_F(ClientCopies, WithoutAStagingFolderOnlyTheSyncPassAnswers) {
  const auto created = make_template();
  sign_in("userA");
  TemplateEditClient bare(TemplateStagingContext::over(vault.service_ptr()), std::nullopt,
                          [this] { return signed_in; });
  const std::string expected = "IoError: template editing staging dir is not configured";
  const std::vector<std::function<void()>> operations{
      [&] { bare.stage_template_for_edit(created.id); },
      [&] { bare.save_template_edits(created.id, 0); },
      [&] { bare.read_staged_template_file(created.id); },
      [&] { bare.release_template_edit_copy(created.id); },
      [&] { bare.discard_template_edits(created.id); }};
  for (const auto& operation : operations) EXPECT_EQ(outcome(operation), expected);
  EXPECT_TRUE(bare.get_template_sync_status(true).empty());
  EXPECT_EQ(outcome([&] { client->stage_template_for_edit("../" + created.id); }),
            "ValidationError: Invalid template_id: contains path traversal characters");
}

TEST_F(ClientCopies, StagingTakesTheHostFileForTheSignedInUser) {
  const auto created = make_template();
  for (const auto& user :
       std::vector<std::optional<std::string>>{std::nullopt, "bad user", std::string(65, 'a')}) {
    signed_in = user ? std::optional(ClientSignIn{*user, 1}) : std::nullopt;
    EXPECT_EQ(outcome([&] { client->stage_template_for_edit(created.id); }),
              "AuthenticationError: missing or invalid session token");
    EXPECT_FALSE(fs::exists(session(created.id)));
  }
  host_down = true;
  sign_in("userA");
  EXPECT_EQ(outcome([&] { client->stage_template_for_edit(created.id); }), kUnreachable);
  EXPECT_FALSE(fs::exists(session(created.id)));
  host_down = false;

  const fs::path copy = client->stage_template_for_edit(created.id);
  EXPECT_EQ(copy, session(created.id) / "Recall.docx");
  EXPECT_EQ(bytes_of(copy), packages::package_bytes("docx"));
  EXPECT_EQ(read_text(session(created.id) / ".staged-by"), "userA");
  EXPECT_EQ(read_text(session(created.id) / ".base-version"), "0");
  EXPECT_EQ(read_text(session(created.id) / ".base-sha256"),
            util::sha256_hex(packages::package_bytes("docx")));
  EXPECT_EQ(client->stage_template_for_edit(created.id), copy.string()) << "a valid copy is reused";

  // Another user takes over an unchanged copy, but never one with edits in it.
  sign_in("userB");
  EXPECT_EQ(client->stage_template_for_edit(created.id), copy.string());
  EXPECT_EQ(read_text(session(created.id) / ".staged-by"), "userB");
  const auto edits = edited_docx("B was here");
  write_bytes(copy, edits);
  sign_in("userA");
  EXPECT_EQ(outcome([&] { client->stage_template_for_edit(created.id); }), kOtherUser);
  EXPECT_EQ(bytes_of(copy), edits);
  EXPECT_EQ(read_text(session(created.id) / ".staged-by"), "userB");
}

TEST_F(ClientCopies, SavingSendsTheCopyAndMovesTheSessionOn) {
  const auto created = make_template();
  sign_in("userA");
  const fs::path copy = client->stage_template_for_edit(created.id);
  const auto edits = edited_docx("new wording");
  write_bytes(copy, edits);

  // Refusals before any upload: another user signed in, a stale expected version, a copy
  // that is no package.
  sign_in("userB");
  EXPECT_EQ(outcome([&] { client->save_template_edits(created.id, 0); }), kOtherUser);
  sign_in("userA");
  EXPECT_EQ(outcome([&] { client->save_template_edits(created.id, 3); }), kStale);
  write_bytes(copy, {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'});
  EXPECT_TRUE(outcome([&] {
                client->save_template_edits(created.id, 0);
              }).starts_with("ValidationError: "));
  EXPECT_TRUE(uploads.empty());
  write_bytes(copy, edits);

  // Failures of the host change nothing on the client.
  for (const auto& failure :
       {AppError::io("the clinic host could not be reached: connection refused"),
        AppError::validation("This template is being edited on the clinic host; try again when "
                             "that edit is saved.")}) {
    send_failure = failure;
    EXPECT_EQ(outcome([&] { client->save_template_edits(created.id, 0); }),
              outcome([&] { throw failure; }));
    EXPECT_EQ(read_text(session(created.id) / ".base-version"), "0");
    EXPECT_EQ(read_text(session(created.id) / ".base-sha256"),
              util::sha256_hex(packages::package_bytes("docx")));
    EXPECT_EQ(records::read_sync_marker(session(created.id) / ".synced")->content_sha256,
              util::sha256_hex(packages::package_bytes("docx")));
    EXPECT_EQ(vault.service().get_template(created.id).version, 0);
  }
  send_failure.reset();
  // The host's own hold is reported by the sync pass until the copy changes or is sent.
  EXPECT_EQ(states(client->get_template_sync_status(false)),
            std::vector{TemplateSyncState::EditingOnHost});

  uploads.clear();
  const auto saved = client->save_template_edits(created.id, 0);
  EXPECT_EQ(saved.version, 1);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].staged_by, "userA");
  EXPECT_EQ(uploads[0].expected_file_sha256, util::sha256_hex(packages::package_bytes("docx")));
  EXPECT_FALSE(uploads[0].sync_pass);
  EXPECT_EQ(uploads[0].request.name, "Recall");
  EXPECT_EQ(vault.service().get_template_file(created.id, 1), edits);
  EXPECT_EQ(read_text(session(created.id) / ".base-version"), "1");
  EXPECT_EQ(records::read_sync_marker(session(created.id) / ".synced")->content_sha256,
            util::sha256_hex(edits));
  EXPECT_EQ(states(client->get_template_sync_status(false)),
            std::vector{TemplateSyncState::Synced});
  EXPECT_EQ(client->read_staged_template_file(created.id), edits);
  // Saved again from the old version: the host moved on, so the save is stale.
  EXPECT_EQ(outcome([&] { client->save_template_edits(created.id, 0); }), kStale);
  // A session without a recorded base digest sends none and falls back to the version.
  fs::remove(session(created.id) / ".base-sha256");
  write_bytes(copy, edited_docx("third wording"));
  EXPECT_EQ(client->save_template_edits(created.id, 1).version, 2);
  EXPECT_FALSE(uploads.back().expected_file_sha256);
}

TEST_F(ClientCopies, SyncPassSendsSettledCopiesAndReportsEveryState) {
  const auto created = make_template("Recall");
  const auto other = make_template("Referral");
  sign_in("userA");
  const fs::path copy = client->stage_template_for_edit(created.id);
  client->stage_template_for_edit(other.id);
  EXPECT_EQ(states(client->get_template_sync_status(true)),
            std::vector(2, TemplateSyncState::Synced));

  const auto edits = edited_docx("synced wording");
  write_bytes(copy, edits);
  const auto first_state = [&](bool send) {
    const auto entries = client->get_template_sync_status(send);
    for (const auto& entry : entries)
      if (entry.template_id == created.id) return entry;
    ADD_FAILURE() << "no entry for the edited template";
    return records::TemplateSyncEntry{};
  };
  EXPECT_EQ(first_state(false).state, TemplateSyncState::Pending);
  EXPECT_EQ(first_state(false).state, TemplateSyncState::Pending);
  EXPECT_TRUE(uploads.empty()) << "nothing goes out without send";
  EXPECT_EQ(first_state(true).state, TemplateSyncState::Pending) << "first sight: not settled";
  const auto imported = first_state(true);
  EXPECT_EQ(imported.state, TemplateSyncState::Imported);
  EXPECT_EQ(imported.version, 1);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].sync_pass);
  EXPECT_EQ(first_state(true).state, TemplateSyncState::Synced);
  EXPECT_EQ(vault.service().get_template_file(created.id, 1), edits);

  // Another user signed in: the copy is held for its owner and not even the host is asked.
  write_bytes(copy, edited_docx("more wording"));
  sign_in("userB");
  template_requests = 0;
  const auto held = client->get_template_sync_status(true);
  ASSERT_EQ(held.size(), 2u);
  for (const auto& entry : held) {
    EXPECT_EQ(entry.state, TemplateSyncState::HeldForOtherUser);
    EXPECT_TRUE(entry.staged_by_other_user);
  }
  EXPECT_EQ(held[0].template_id < held[1].template_id, true);
  EXPECT_EQ(template_requests, 0);
  EXPECT_EQ(uploads.size(), 1u);
  // A request pinned to an earlier sign-in is refused without reaching the host.
  EXPECT_EQ(outcome([&] { client->current_template(created.id, generation - 1); }), kOtherUser);
  EXPECT_EQ(template_requests, 0);
  sign_in("userA");
  client->get_template_sync_status(true);
  EXPECT_EQ(first_state(true).state, TemplateSyncState::Imported) << "sent once its owner is back";

  // The host moves on without the client, then deletes the other template.
  auto update = records::UpdateTemplateRequest{created.id, "Recall", "docx", {}, 2};
  vault.service().upload_template_edit(update, edited_docx("host wording"));
  EXPECT_EQ(first_state(true).state, TemplateSyncState::Stale);
  vault.service().delete_template(other.id, 0);
  const auto after_delete = client->get_template_sync_status(true);
  for (const auto& entry : after_delete)
    if (entry.template_id == other.id) {
      EXPECT_EQ(entry.state, TemplateSyncState::Invalidated);
      EXPECT_EQ(entry.version, 0);
    }
  // An unreachable host costs the entry, not the pass.
  host_down = true;
  EXPECT_TRUE(client->get_template_sync_status(true).empty());
}

TEST_F(ClientCopies, UnreachableHostIsRetriedWithGrowingGapsAndRefusalsStick) {
  const auto created = make_template();
  sign_in("userA");
  const fs::path copy = client->stage_template_for_edit(created.id);
  write_bytes(copy, edited_docx("offline wording"));
  send_failure = AppError::io("the clinic host could not be reached: connection refused");
  std::vector<int> attempts;
  for (int pass = 1; pass <= 20; ++pass) {
    const auto before = uploads.size();
    const auto entries = client->get_template_sync_status(true);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].state, TemplateSyncState::Pending);
    if (uploads.size() != before) attempts.push_back(pass);
  }
  EXPECT_EQ(attempts, (std::vector<int>{2, 4, 9, 19}));
  // A new sign-in starts the count again.
  sign_in("userA");
  attempts.clear();
  for (int pass = 1; pass <= 3; ++pass) {
    const auto before = uploads.size();
    client->get_template_sync_status(true);
    if (uploads.size() != before) attempts.push_back(pass);
  }
  EXPECT_EQ(attempts, (std::vector<int>{1, 3}));

  // The host refuses the content itself: recorded once, never sent again while unchanged.
  send_failure = AppError::conflict("the template was changed by someone else");
  write_bytes(copy, edited_docx("refused wording"));
  client->get_template_sync_status(true);
  const auto failed = client->get_template_sync_status(true);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].state, TemplateSyncState::Failed);
  EXPECT_EQ(failed[0].failure_code, records::SyncFailureCode::Stale);
  const auto sent = uploads.size();
  for (int pass = 0; pass < 3; ++pass)
    EXPECT_EQ(client->get_template_sync_status(true)[0].state, TemplateSyncState::Failed);
  EXPECT_EQ(uploads.size(), sent);
}

TEST_F(ClientCopies, ReadReleaseAndDiscardFollowTheirRules) {
  const auto created = make_template();
  sign_in("userA");
  EXPECT_EQ(outcome([&] { client->discard_template_edits(created.id); }), "ok");
  EXPECT_EQ(outcome([&] { client->read_staged_template_file(created.id); }),
            "ValidationError: no staged edit session for this template");
  const fs::path copy = client->stage_template_for_edit(created.id);
  EXPECT_EQ(outcome([&] { client->discard_template_edits(created.id); }),
            "ValidationError: this live staged edit session requires explicit confirmation "
            "before its working copy can be deleted");
  EXPECT_TRUE(fs::exists(copy));
  sign_in("userB");
  EXPECT_EQ(client->read_staged_template_file(created.id), packages::package_bytes("docx"))
      << "any user of the workstation may read the copy";

  const std::string close_first =
      "ValidationError: Close the document in Word before discarding this copy.";
  const fs::path lock = session(created.id) / "~$Recall.docx";
  write_bytes(lock, {'o'});
  EXPECT_EQ(outcome([&] { client->release_template_edit_copy(created.id); }), close_first);
  EXPECT_TRUE(fs::exists(copy));
  fs::remove(lock);

  // A process that holds the copy open keeps it, with every file of the session.
  testing::HeldOpen held(copy, O_RDONLY);
  ASSERT_TRUE(held.opened());
  EXPECT_EQ(outcome([&] { client->release_template_edit_copy(created.id); }), close_first);
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(session(created.id) / ".staged-by"));
  held.stop();

  // The host moves on: reading answers stale.
  vault.service().upload_template_edit({created.id, "Recall", "docx", {}, 0},
                                       edited_docx("host wording"));
  EXPECT_EQ(outcome([&] { client->read_staged_template_file(created.id); }), kStale);
  client->release_template_edit_copy(created.id);
  EXPECT_FALSE(fs::exists(session(created.id)));
  EXPECT_EQ(outcome([&] { client->discard_template_edits(created.id); }), "ok");
  EXPECT_TRUE(client->get_template_sync_status(true).empty());
}

}  // namespace
}  // namespace keldrin::service
