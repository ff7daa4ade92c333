#pragma once
// The pieces of a Word-edit session that the workstation owning the vault and a client
// workstation share: the copy's file and metadata, the base check against the template's
// current revision, sync records and the report entries of the sync pass. Internal to the
// service module; blocking file work, callers hold the template's lock stripe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/document_template.hpp"
#include "keldrin/core/records/sync_markers.hpp"
#include "keldrin/core/records/templates.hpp"

namespace keldrin::service {

inline constexpr const char* kStaleSession =
    "the staged edit session is stale; reopen the template editor";
inline constexpr const char* kNoSession = "no staged edit session for this template";
inline constexpr const char* kLiveHostEdit =
    "This template is being edited on the clinic host; try again when that edit is saved.";
inline constexpr const char* kCloseWordFirst =
    "Close the document in Word before discarding this copy.";
inline constexpr const char* kCopyOfOtherUser =
    "This template's Word copy on this workstation belongs to another user; it is sent only "
    "when they sign in here.";
inline constexpr const char* kStaleAfterReplace =
    "this staged edit session is stale after the template was replaced; close the word "
    "processor and reopen Edit content";

void write_meta(const std::filesystem::path& path, std::string_view text);
// The Word copy's file name stem for a template name.
std::string copy_base_name(std::string_view template_name);
// The one docx/pptx/odt entry of the session folder (names starting with "." or "~$"
// ignored); nullopt without one, Conflict with several.
std::optional<std::filesystem::path> find_staged_template_file(const std::filesystem::path& folder);
std::int64_t modified_ms(const std::filesystem::path& path);

enum class BaseState { matches, no_base, differs, unknown };
// The session's ".base-sha256" against the template's current file digest.
BaseState base_sha_state(const std::filesystem::path& folder,
                         const records::DocumentTemplate& current);

// The session's base (version, and digest when recorded) is the template's current revision.
bool session_base_matches(const std::filesystem::path& data_root, const std::string& id,
                          const records::DocumentTemplate& current);
// The copy about to be saved: its bytes checked as a package of `format`, their digest and
// the copy's modification time (a copy that vanished: ValidationError kNoSession).
struct SavedCopy {
  std::vector<std::uint8_t> bytes;
  std::string digest;
  std::int64_t modified_ms = 0;
};
SavedCopy read_copy_for_save(const std::filesystem::path& copy, const std::string& format);

void write_sync_marker(const std::filesystem::path& folder, const std::string& digest,
                       std::int64_t ms);
// The copy's bytes as the word processor left them, checked as a package of its format.
std::vector<std::uint8_t> read_checked_copy(const std::filesystem::path& copy,
                                            const std::string& format);
void warn_staged(const std::string& id, const std::string& what, const AppError& error);
records::TemplateSyncEntry entry_of(const std::string& id, records::TemplateSyncState state,
                                    std::int64_t version,
                                    const std::optional<records::SyncMarker>& marker,
                                    bool editor_lock);
// What a failed send tells the user; nullopt when the copy vanished.
std::optional<records::SyncFailureCode> classify_sync_failure(const AppError& error,
                                                              std::uint64_t size);
// Session folders that can be template sessions: real folders named by a canonical UUID,
// in ascending order.
std::vector<std::string> list_staged_template_ids(const std::filesystem::path& data_root);

// The user's confirmed release of a copy: refused while a word processor's lock file is in
// the folder or another process holds a file; the marker goes with the copy.
void release_copy_on_request(const std::filesystem::path& data_root, const std::string& id);
// An existing session weighed against the template's current revision before staging: its
// copy when still valid; nullopt when there is nothing to reuse (no session, or a stale one
// that was settled and removed); Conflict when a stale copy is open or changed and stays.
std::optional<std::filesystem::path> reusable_staged_copy(const std::filesystem::path& data_root,
                                                          const std::string& id,
                                                          const records::DocumentTemplate& current);
// Writes the Word copy of `content` into the session folder with its base (version and
// digest), its owner when one is given, a fresh sync record and no failure record; a
// failure to record the base takes the copy back. Answers the copy's path.
std::filesystem::path write_staged_copy(const std::filesystem::path& folder, const std::string& id,
                                        const records::DocumentTemplate& current,
                                        const std::vector<std::uint8_t>& content,
                                        const std::optional<std::string>& owner);
// After the store took the copy as revision `updated`: the session's base moves to it and
// the copy counts as synced. Best effort, one warning per step that fails.
void advance_session_after_save(const std::filesystem::path& folder, const std::string& id,
                                const records::DocumentTemplate& updated, const std::string& digest,
                                std::int64_t copy_ms);

// The copy as the sync pass weighs it.
struct SyncCopy {
  std::vector<std::uint8_t> bytes;  // an oversized copy reads as kMaxTemplateBytes + 1 zeros
  std::string hash;
  std::int64_t modified_ms = 0;
};
// The session's copy; nullopt with `entry.state` set when the pass ends here (several
// template files: failed as ambiguous; none or unreadable: missing).
std::optional<SyncCopy> read_copy_for_sync(const std::filesystem::path& folder,
                                           records::TemplateSyncEntry& entry);
// Whether the copy holds what the store holds: its sync record's content, the stored file, or
// the stored file once the copy's slots are marked the way the store marks them (tried only
// with `try_marking`).
bool copy_matches_store(const SyncCopy& copy, const std::optional<records::SyncMarker>& marker,
                        const records::DocumentTemplate& current, bool try_marking);
// Brings ".synced" up to a copy found in sync; a failure is a warning.
void refresh_sync_marker(const std::filesystem::path& folder, const std::string& id,
                         const std::optional<records::SyncMarker>& marker, const SyncCopy& copy);
// The failure recorded for exactly this copy, if any.
std::optional<records::SyncFailureCode> recorded_failure(const std::filesystem::path& folder,
                                                         const SyncCopy& copy);
// Records why the store refused this copy so it is not sent again unchanged; nullopt when
// the copy vanished instead (nothing recorded).
std::optional<records::SyncFailureCode> record_sync_failure(const std::filesystem::path& folder,
                                                            const SyncCopy& copy,
                                                            const AppError& error,
                                                            std::int64_t now_ms);

// A discard without confirmation: succeeds only when there is no session; removes nothing.
void refuse_discard_of_live_session(const std::filesystem::path& data_root, const std::string& id);

}  // namespace keldrin::service
