#pragma once
// The local service's template state (the per-template lock stripes, the file digest cache
// and the screenshot-layout lock) and the on-disk pieces of a template's Word-edit session
// that template writes must respect: the session folder, its base version and the marker
// that tells the copy is stale. Internal to the service module.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/document_template.hpp"

namespace keldrin::util {
class KeyedMutex;
}

namespace keldrin::service {

// The digest of one stored template file, trusted only while the file keeps the size and
// modification time it had when the digest was taken.
struct TemplateDigestEntry {
  std::int64_t version = 0;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;
  std::string sha256;
};

struct TemplateServiceState {
  TemplateServiceState();
  // Template writes, reads by version and every Word-edit copy operation of one template
  // take its stripe, so they run one after another.
  std::shared_ptr<util::KeyedMutex> locks;
  std::mutex digest_mutex;  // held for one lookup, insertion or removal only
  std::map<std::string, TemplateDigestEntry> digests;
  std::mutex screenshot_mutex;  // every replace of the layouts and the background reclaim

  void forget_digest(const std::string& id);
  void remember_digest(const std::string& id, TemplateDigestEntry entry);
  std::optional<TemplateDigestEntry> digest_of(const std::string& id);

  // The copy each template's last sync pass saw changed (hash, modification time): it is
  // sent when the next pass finds it unchanged.
  std::mutex candidate_mutex;
  std::map<std::string, std::pair<std::string, std::int64_t>> upload_candidates;
  void record_upload_candidate(const std::string& id, std::string hash, std::int64_t ms);
  std::optional<std::pair<std::string, std::int64_t>> upload_candidate_of(const std::string& id);
  void forget_upload_candidate(const std::string& id);
};

// Size and modification time of a stored file (following links); nullopt when it is
// missing, IoError with `context` otherwise.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, std::string_view context);

inline constexpr std::string_view kMarkerReplaced = "committed template replaced";
inline constexpr std::string_view kMarkerDeleted = "committed template deleted";

std::filesystem::path template_file_path(const std::filesystem::path& data_root,
                                         std::string_view id);
std::filesystem::path edit_session_folder(const std::filesystem::path& data_root,
                                          std::string_view id);
std::filesystem::path invalidation_marker(const std::filesystem::path& data_root,
                                          std::string_view id);

// True when the session folder exists as a folder (links are not followed).
bool edit_session_exists(const std::filesystem::path& data_root, std::string_view id);
bool edit_session_invalidated(const std::filesystem::path& data_root, std::string_view id);
// Writes the marker with `text` (folder created); IoError on failure.
void write_invalidation_marker(const std::filesystem::path& data_root, std::string_view id,
                               std::string_view text);
void remove_invalidation_marker(const std::filesystem::path& data_root, std::string_view id);

// A word processor's lock file in the folder: "~$…" (Word) or ".~lock.…#" (Writer).
bool is_office_lock_file_name(std::string_view name);
bool has_office_lock_file(const std::filesystem::path& folder);

// The version recorded in the session's ".base-version"; nullopt when absent or unreadable.
std::optional<std::int64_t> read_session_base_version(const std::filesystem::path& data_root,
                                                      std::string_view id);
// Moves ".base-version" from `from` to `to` when it holds exactly `from`.
void advance_session_base_version(const std::filesystem::path& data_root, std::string_view id,
                                  std::int64_t from, std::int64_t to);

// The bytes of a template source file on this workstation, checked as a package of
// `format`. ValidationError "could not read the template file: …" when unreadable.
std::vector<std::uint8_t> read_template_source(const std::string& path, const std::string& format);

// Whether the configuration asks for the slot-marking pass (a tagged picture slot or any
// table slot).
bool needs_slot_marking(const records::TemplateConfig& config);

// The bytes to store for a template: its tagged picture slots show the neutral placeholder
// and its table slots are emptied; unchanged when the configuration asks for neither.
std::vector<std::uint8_t> mark_slots(std::vector<std::uint8_t> bytes, const std::string& format,
                                     const records::TemplateConfig& config);

// A short metadata text file, trimmed; nullopt when absent.
std::optional<std::string> read_small_text(const std::filesystem::path& path);
bool ascii_iequals(std::string_view a, std::string_view b);

// "Warning: <text>" on standard error, the best-effort report of a step after a commit.
void warn_line(const std::string& text);
std::string error_class(const AppError& error);

}  // namespace keldrin::service
