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
// A discard without confirmation: succeeds only when there is no session; removes nothing.
void refuse_discard_of_live_session(const std::filesystem::path& data_root, const std::string& id);

}  // namespace keldrin::service
