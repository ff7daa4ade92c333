// Word-edit copies on a client workstation: the staging area lives in the client's data
// folder and its own lock stripes and in-memory maps; the host is asked for the current
// template and its file and receives saved copies as revision uploads.

#include "keldrin/core/service/template_edit_client.hpp"

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/records/sync_markers.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/core/service/template_edit_copies.hpp"
#include "keldrin/core/templates/package_validation.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "local_service_frame.hpp"
#include "template_edit_session.hpp"
#include "template_store.hpp"

namespace keldrin::service {

namespace fs = std::filesystem;
using SyncState = records::TemplateSyncState;

namespace {

constexpr std::string_view kUnreachablePrefix = "the clinic host could not be reached: ";

// Skipped passes before the next attempt after the n-th failure in a row.
constexpr std::array<int, 7> kRetrySkips{1, 4, 9, 19, 39, 99, 199};

// Failures that say nothing about the copy: the host could not be asked, or could not take
// the request as this client sent it. Host answers arrive without in-process details, so
// their wire texts are the contract.
bool is_host_unreachable(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::IoError:
      return error.message().starts_with(kUnreachablePrefix);
    case ErrorKind::ContractMismatch:
    case ErrorKind::AuthenticationError:
    case ErrorKind::SessionExpired:
      return true;
    default:
      return false;
  }
}

bool is_host_hold(const AppError& error) {
  return error.kind() == ErrorKind::ValidationError && error.message() == kLiveHostEdit;
}

bool is_other_user(const AppError& error) {
  return error.kind() == ErrorKind::ValidationError && error.message() == kCopyOfOtherUser;
}

// A user id that may name a copy's owner in ".staged-by".
bool is_valid_user_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> read_owner(const fs::path& folder) {
  try {
    return read_small_text(folder / ".staged-by");
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

struct TemplateEditClient::State {
  struct Retry {
    std::string hash;
    std::uint64_t generation = 0;
    std::size_t failures = 0;
    int skips_left = 0;
  };

  std::shared_ptr<util::KeyedMutex> locks = std::make_shared<util::KeyedMutex>();
  std::mutex maps_mutex;  // one lookup or change at a time, never across a host request
  std::map<std::string, std::pair<std::string, std::int64_t>> upload_candidates;
  std::map<std::string, std::string> differing_contents;  // copy digest known to differ
  std::map<std::string, std::string> host_holds;          // copy digest the host refused
  std::map<std::string, Retry> retry_schedule;
};

TemplateEditClient::TemplateEditClient(TemplateStagingContext host,
                                       std::optional<fs::path> data_root, SignInSource sign_in)
    : host_(std::move(host)),
      data_root_(std::move(data_root)),
      sign_in_(std::move(sign_in)),
      state_(std::make_unique<State>()) {}

TemplateEditClient::~TemplateEditClient() = default;

TemplateStagingContext TemplateStagingContext::over(std::shared_ptr<const ClinicService> host) {
  TemplateStagingContext context;
  context.get_template = [host](const std::string& id) { return host->get_template(id); };
  context.file_sha256 = [host](const std::string& id, std::int64_t version) {
    return host->read_template_package(id, version);
  };
  context.template_content = [host](const std::string& id, std::int64_t version) {
    return host->get_template_file(id, version);
  };
  context.send_revision = [host](TemplateRevisionUpload upload, std::vector<std::uint8_t> content) {
    // The service call carries no expected digest of its own: the revision goes only while
    // the stored file is still the one the copy was staged from.
    if (upload.expected_file_sha256 &&
        host->read_template_package(upload.request.id, upload.request.expected_version) !=
            upload.expected_file_sha256)
      throw AppError::conflict(kStaleSession);
    return host->upload_template_edit(std::move(upload.request), std::move(content));
  };
  return context;
}

const fs::path& TemplateEditClient::root() const {
  if (!data_root_) throw AppError::io("template editing staging dir is not configured");
  return *data_root_;
}

void TemplateEditClient::forget(const std::string& id) const {
  std::lock_guard guard(state_->maps_mutex);
  state_->upload_candidates.erase(id);
  state_->differing_contents.erase(id);
  state_->host_holds.erase(id);
  state_->retry_schedule.erase(id);
}

records::DocumentTemplate TemplateEditClient::current_template(
    const std::string& template_id, std::optional<std::uint64_t> pinned_generation) const {
  if (pinned_generation) {
    const auto signed_in = sign_in_();
    if (!signed_in || signed_in->generation != *pinned_generation)
      throw AppError::validation(kCopyOfOtherUser);
  }
  auto current = host_.get_template(template_id);
  if (!current.file_sha256) current.file_sha256 = host_.file_sha256(template_id, current.version);
  return current;
}

std::string TemplateEditClient::stage_template_for_edit(const std::string& template_id) const {
  const fs::path& data_root = root();
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(state_->locks, template_id);
  const fs::path folder = edit_session_folder(data_root, template_id);
  if (edit_session_invalidated(data_root, template_id) &&
      !resolve_invalidated_session(data_root, template_id))
    throw AppError::validation(kStaleAfterReplace);
  const auto current = current_template(template_id, std::nullopt);
  templates::check_template_output_format(current.output_format);
  const auto signed_in = sign_in_();
  if (!signed_in || !is_valid_user_id(signed_in->user_id))
    throw AppError::authentication("missing or invalid session token");

  if (edit_session_exists(data_root, template_id)) {
    // Another user's copy (or one whose owner is unknown) gives way only when nothing in it
    // would be lost.
    if (read_owner(folder) != signed_in->user_id &&
        !release_session_copy(data_root, template_id, ReleaseMode::IfClean))
      throw AppError::validation(kCopyOfOtherUser);
  }
  if (const auto existing = reusable_staged_copy(data_root, template_id, current))
    return existing->string();

  const auto content = host_.template_content(template_id, current.version);
  const auto copy = write_staged_copy(folder, template_id, current, content, signed_in->user_id);
  forget(template_id);
  return copy.string();
}

records::DocumentTemplate TemplateEditClient::save_template_edits(
    const std::string& template_id, std::int64_t expected_version) const {
  (void)root();  // refused before the id is looked at when there is no staging folder
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(state_->locks, template_id);
  return save_locked(template_id, expected_version, false);
}

records::DocumentTemplate TemplateEditClient::save_locked(const std::string& id,
                                                          std::int64_t expected_version,
                                                          bool sync_pass) const {
  const fs::path& data_root = root();
  const fs::path folder = edit_session_folder(data_root, id);
  const auto copy = find_staged_template_file(folder);
  if (!copy) throw AppError::validation(kNoSession);
  if (edit_session_invalidated(data_root, id)) throw AppError::validation(kStaleAfterReplace);
  // The copy is sent only on behalf of its owner, in the sign-in that was checked here.
  const auto owner = read_owner(folder);
  const auto signed_in = sign_in_();
  if (!owner || !signed_in || *owner != signed_in->user_id)
    throw AppError::validation(kCopyOfOtherUser);
  const auto current = current_template(id, signed_in->generation);
  if (expected_version != current.version || !session_base_matches(data_root, id, current))
    throw AppError::conflict(kStaleSession);
  const auto saved = read_copy_for_save(*copy, current.output_format);
  const auto& bytes = saved.bytes;
  const std::string& digest = saved.digest;
  const std::int64_t copy_ms = saved.modified_ms;

  TemplateRevisionUpload upload;
  upload.request = {id, current.name, current.output_format, current.config, current.version};
  if (base_sha_state(folder, current) == BaseState::matches)
    upload.expected_file_sha256 = current.file_sha256;
  upload.staged_by = owner;
  upload.sync_pass = sync_pass;
  records::DocumentTemplate updated;
  try {
    updated = host_.send_revision(std::move(upload), bytes);
  } catch (const AppError& failure) {
    if (is_host_hold(failure)) {
      std::lock_guard maps(state_->maps_mutex);
      state_->host_holds[id] = digest;
    }
    throw;
  }
  advance_session_after_save(folder, id, updated, digest, copy_ms);
  forget(id);
  return updated;
}

std::vector<std::uint8_t> TemplateEditClient::read_staged_template_file(
    const std::string& template_id) const {
  const fs::path& data_root = root();
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(state_->locks, template_id);
  if (edit_session_invalidated(data_root, template_id))
    throw AppError::validation(kStaleAfterReplace);
  const auto copy = find_staged_template_file(edit_session_folder(data_root, template_id));
  if (!copy) throw AppError::validation(kNoSession);
  const auto current = current_template(template_id, std::nullopt);
  if (!session_base_matches(data_root, template_id, current))
    throw AppError::conflict(kStaleSession);
  return read_checked_copy(*copy, current.output_format);
}

void TemplateEditClient::release_template_edit_copy(const std::string& template_id) const {
  const fs::path& data_root = root();
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(state_->locks, template_id);
  release_copy_on_request(data_root, template_id);
  forget(template_id);
}

void TemplateEditClient::discard_template_edits(const std::string& template_id) const {
  const fs::path& data_root = root();
  refuse_path_chars(template_id, "template_id");
  auto guard = util::KeyedMutex::lock(state_->locks, template_id);
  refuse_discard_of_live_session(data_root, template_id);
}

std::vector<records::TemplateSyncEntry> TemplateEditClient::get_template_sync_status(
    bool send) const {
  std::vector<records::TemplateSyncEntry> entries;
  if (!data_root_) return entries;
  for (const auto& id : list_staged_template_ids(*data_root_)) {
    try {
      entries.push_back(sync_one(id, send));
    } catch (const AppError& failure) {
      warn_staged(id, "edit-session sync pass failed", failure);
    }
  }
  return entries;
}

records::TemplateSyncEntry TemplateEditClient::sync_one(const std::string& id, bool send) const {
  auto guard = util::KeyedMutex::lock(state_->locks, id);
  const fs::path& data_root = *data_root_;
  const fs::path folder = edit_session_folder(data_root, id);
  const auto marker = records::read_sync_marker(folder / ".synced");
  const bool editor_lock = has_office_lock_file(folder);
  const bool invalidated = edit_session_invalidated(data_root, id);

  // Another user's copy is reported before the host is asked, so it is listed even while
  // the host cannot be reached.
  const auto held_for_other = [&] {
    auto entry =
        entry_of(id, invalidated ? SyncState::Invalidated : SyncState::HeldForOtherUser,
                 read_session_base_version(data_root, id).value_or(0), marker, editor_lock);
    entry.staged_by_other_user = true;
    return entry;
  };
  const auto signed_in = sign_in_();
  const auto owner = read_owner(folder);
  if (!signed_in || !owner || *owner != signed_in->user_id) return held_for_other();

  records::DocumentTemplate current;
  try {
    current = current_template(id, signed_in->generation);
  } catch (const AppError& error) {
    if (error.kind() == ErrorKind::NotFound)
      return entry_of(id, SyncState::Invalidated, 0, marker, editor_lock);
    if (is_other_user(error)) return held_for_other();
    throw;
  }
  const auto entry = [&](SyncState state) {
    return entry_of(id, state, current.version, marker, editor_lock);
  };
  if (invalidated) return entry(SyncState::Invalidated);
  if (!session_base_matches(data_root, id, current)) return entry(SyncState::Stale);
  auto settled = entry(SyncState::Missing);
  const auto copy = read_copy_for_sync(folder, settled);
  if (!copy) return settled;
  const std::string& hash = copy->hash;
  const std::int64_t copy_ms = copy->modified_ms;
  const auto with_time = [&](SyncState state) {
    auto result = entry(state);
    result.modified_ms = copy_ms;
    return result;
  };

  bool known_to_differ = false;
  {
    std::lock_guard maps(state_->maps_mutex);
    const auto found = state_->differing_contents.find(id);
    known_to_differ = found != state_->differing_contents.end() && found->second == hash;
  }
  // A copy already found to differ from the host's file is not marked and hashed again.
  const bool equal = copy_matches_store(*copy, marker, current, !known_to_differ);
  if (!equal) {
    std::lock_guard maps(state_->maps_mutex);
    state_->differing_contents[id] = hash;
  }
  if (equal) {
    if (!send) return with_time(SyncState::Synced);
    refresh_sync_marker(folder, id, marker, *copy);
    forget(id);
    auto synced = with_time(SyncState::Synced);
    synced.synced_ms = copy_ms;
    return synced;
  }
  if (const auto code = recorded_failure(folder, *copy)) {
    auto failed = with_time(SyncState::Failed);
    failed.failure_code = code;
    return failed;
  }
  bool held_on_host = false;
  {
    std::lock_guard maps(state_->maps_mutex);
    const auto hold = state_->host_holds.find(id);
    if (hold != state_->host_holds.end()) {
      if (hold->second == hash) {
        held_on_host = true;
      } else {
        state_->host_holds.erase(hold);  // the copy changed since the host refused it
      }
    }
  }
  const SyncState waiting = held_on_host ? SyncState::EditingOnHost : SyncState::Pending;
  if (!send) return with_time(waiting);
  {
    // A copy is sent only once a pass finds it as the previous pass left it: the user has
    // stopped typing and the word processor has finished writing it.
    std::lock_guard maps(state_->maps_mutex);
    auto& candidate = state_->upload_candidates[id];
    if (candidate != std::make_pair(hash, copy_ms)) {
      candidate = {hash, copy_ms};
      return with_time(waiting);
    }
    // After failures that say nothing about the copy, attempts thin out while the same
    // content keeps failing in the same sign-in.
    const auto retry = state_->retry_schedule.find(id);
    if (retry != state_->retry_schedule.end() && retry->second.hash == hash &&
        retry->second.generation == signed_in->generation && retry->second.skips_left > 0) {
      --retry->second.skips_left;
      return with_time(waiting);
    }
  }
  const auto record_retry = [&] {
    std::lock_guard maps(state_->maps_mutex);
    auto& retry = state_->retry_schedule[id];
    if (retry.hash != hash || retry.generation != signed_in->generation)
      retry = State::Retry{hash, signed_in->generation, 0, 0};
    retry.failures += 1;
    retry.skips_left = kRetrySkips[std::min(retry.failures, kRetrySkips.size()) - 1];
  };
  try {
    const auto updated = save_locked(id, current.version, true);
    auto imported = entry_of(id, SyncState::Imported, updated.version,
                             records::read_sync_marker(folder / ".synced"), editor_lock);
    imported.modified_ms = copy_ms;
    return imported;
  } catch (const AppError& error) {
    if (is_host_unreachable(error)) {
      record_retry();
      return with_time(SyncState::Pending);
    }
    if (is_host_hold(error)) {
      record_retry();
      return with_time(SyncState::EditingOnHost);
    }
    if (is_other_user(error)) return held_for_other();
    {
      std::lock_guard maps(state_->maps_mutex);
      state_->upload_candidates.erase(id);
    }
    const auto code = record_sync_failure(folder, *copy, error,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    if (!code) return with_time(SyncState::Missing);
    auto failed = with_time(SyncState::Failed);
    failed.failure_code = code;
    return failed;
  }
}

}  // namespace keldrin::service
