#pragma once
// Word-edit copies of templates on a client workstation. The copies live in the client's own
// data folder (".template-edit/<template id>", the same layout as on the vault's workstation);
// the template record and file come from the host, and a saved copy goes back to the host as
// a revision upload. The host is reached only through its ClinicService, the owner of a copy
// is the user signed in on the client. Blocking: every operation may wait for the host while
// it holds the template's lock stripe of this client.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/document_template.hpp"
#include "keldrin/core/records/templates.hpp"

namespace keldrin::service {

class ClinicService;

// What a saved copy carries to the host beside its bytes.
struct TemplateRevisionUpload {
  records::UpdateTemplateRequest request;           // the template's own name, format and config
  std::optional<std::string> expected_file_sha256;  // the session's base digest, when known
  std::optional<std::string> staged_by;             // the copy's owner
  bool sync_pass = false;  // sent by the sync pass: not activity of the user's session
};

// The client's contacts with the host's template store. `over` reaches them through a
// ClinicService (the host connection); each call answers the host's errors unchanged.
struct TemplateStagingContext {
  std::function<records::DocumentTemplate(const std::string& id)> get_template;
  std::function<std::optional<std::string>(const std::string& id, std::int64_t version)>
      file_sha256;
  std::function<std::vector<std::uint8_t>(const std::string& id, std::int64_t version)>
      template_content;
  std::function<records::DocumentTemplate(TemplateRevisionUpload upload,
                                          std::vector<std::uint8_t> content)>
      send_revision;

  static TemplateStagingContext over(std::shared_ptr<const ClinicService> host);
};

// The user signed in on the client and the number of that sign-in: a new sign-in (another
// user, or the same one again) has a higher generation.
struct ClientSignIn {
  std::string user_id;
  std::uint64_t generation = 0;
};

class TemplateEditClient {
 public:
  using SignInSource = std::function<std::optional<ClientSignIn>()>;

  // `data_root`: the client's data folder; absent for host connections built for one purpose,
  // whose template-edit operations then fail (the sync pass answers an empty list).
  TemplateEditClient(TemplateStagingContext host, std::optional<std::filesystem::path> data_root,
                     SignInSource sign_in);
  ~TemplateEditClient();
  TemplateEditClient(const TemplateEditClient&) = delete;
  TemplateEditClient& operator=(const TemplateEditClient&) = delete;

  // The path of the Word copy, staged from the host's current file or reused.
  std::string stage_template_for_edit(const std::string& template_id) const;
  // Sends the saved copy to the host as the template's next revision.
  records::DocumentTemplate save_template_edits(const std::string& template_id,
                                                std::int64_t expected_version) const;
  // The copy's bytes, checked against the host's current template; writes nothing.
  std::vector<std::uint8_t> read_staged_template_file(const std::string& template_id) const;
  // Removes the copy unless a word processor or another process holds it.
  void release_template_edit_copy(const std::string& template_id) const;
  // Succeeds only when there is nothing to discard; removes nothing.
  void discard_template_edits(const std::string& template_id) const;
  // One pass over every copy of the client; with `send`, settled changes go to the host.
  std::vector<records::TemplateSyncEntry> get_template_sync_status(bool send) const;

  // The host's current template with its file digest. With `pinned_generation`, refused
  // without a request when the client's sign-in changed since that generation.
  records::DocumentTemplate current_template(const std::string& template_id,
                                             std::optional<std::uint64_t> pinned_generation) const;

 private:
  struct State;
  const std::filesystem::path& root() const;
  records::DocumentTemplate save_locked(const std::string& id, std::int64_t expected_version,
                                        bool sync_pass) const;
  records::TemplateSyncEntry sync_one(const std::string& id, bool send) const;
  void forget(const std::string& id) const;

  TemplateStagingContext host_;
  std::optional<std::filesystem::path> data_root_;
  SignInSource sign_in_;
  std::unique_ptr<State> state_;
};

}  // namespace keldrin::service
