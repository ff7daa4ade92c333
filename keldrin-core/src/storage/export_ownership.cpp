#include "keldrin/core/storage/export_ownership.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/records/export_manifest.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/json_writer.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kDigestBlock = 65536;
constexpr std::string_view kUnsafePath = "Export contains an unsafe path";
constexpr std::string_view kNotOwned = "Export does not match a recorded ownership manifest";
constexpr std::string_view kLegacyRefused =
    "Legacy export contains an invalid manifest or unsafe path";
constexpr std::string_view kManifestName = "export.json";
constexpr std::string_view kPatientsFolder = "Patients";

std::string text_sha256(std::string_view text) { return sha256_hex(util::as_bytes(text)); }

std::string content_sha256(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw AppError::io(platform::os_error_text(errno));
  RunningSha256 sha;
  std::vector<std::uint8_t> block(kDigestBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw AppError::io(platform::os_error_text(errno));
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
  }
  return sha.hex_so_far();
}

// The path relative to the folder, or nullopt when it is not inside it.
std::optional<std::string> relative_text(const fs::path& folder, const fs::path& path) {
  const fs::path relative = path.lexically_relative(folder);
  if (relative.empty() || *relative.begin() == ".." || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative) {
    if (part == ".." || part == ".") return std::nullopt;
  }
  return relative.string();
}

bool lstat_of(const fs::path& path, struct stat& st, bool& missing) {
  missing = false;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) {
    missing = true;
    return false;
  }
  throw AppError::io(platform::os_error_text(errno));
}

std::string fingerprint_json(const ExportFingerprint& fingerprint) {
  std::string out;
  json::Writer writer(out, false);
  writer.begin_object();
  for (const auto& [name, digest] : fingerprint) {
    writer.key(name);
    writer.string(digest);
  }
  writer.end_object();
  return out;
}

bool is_safe_export_name(std::string_view name) {
  return !has_path_separator_chars(name) && name.find('\0') == std::string_view::npos;
}

// Accepts a path that does not exist or lies strictly inside the folder without a link.
void check_legacy_export_path(const fs::path& canonical_folder, const fs::path& path,
                              bool must_be_file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw AppError::validation(std::string(kLegacyRefused));
  }
  if (S_ISLNK(st.st_mode)) throw AppError::validation(std::string(kLegacyRefused));
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) throw AppError::validation(std::string(kLegacyRefused));
  const auto inside = relative_text(canonical_folder, canonical);
  if (!inside || canonical == canonical_folder)
    throw AppError::validation(std::string(kLegacyRefused));
  if (must_be_file && S_ISDIR(st.st_mode)) throw AppError::validation(std::string(kLegacyRefused));
}

}  // namespace

fs::path export_ownership_record_path(const fs::path& data_folder, const fs::path& export_folder) {
  std::error_code error;
  const fs::path canonical = fs::canonical(export_folder, error);
  if (error) throw AppError::validation("Export folder is unavailable");
  return data_folder / "config" / "export-ownership" / (text_sha256(canonical.string()) + ".json");
}

void write_export_ownership_record(const fs::path& data_folder, const fs::path& export_folder,
                                   const ExportFingerprint& fingerprint) {
  const fs::path record = export_ownership_record_path(data_folder, export_folder);
  std::error_code error;
  fs::create_directories(record.parent_path(), error);
  if (error) throw AppError::io(platform::os_error_text(error.value()));
  const std::string text = fingerprint_json(fingerprint);
  platform::write_file_atomic(record, util::as_bytes(text));
}

void record_export_ownership(const fs::path& data_folder, const fs::path& export_folder,
                             const std::vector<fs::path>& files) {
  ExportFingerprint fingerprint;
  for (const fs::path& file : files) {
    const auto relative = relative_text(export_folder, file);
    if (!relative) throw AppError::validation(std::string(kUnsafePath));
    fingerprint[text_sha256(*relative)] = content_sha256(file);
  }
  write_export_ownership_record(data_folder, export_folder, fingerprint);
}

ExportFingerprint fingerprint_export_folder(const fs::path& export_folder) {
  ExportFingerprint fingerprint;
  std::vector<fs::path> stack = {export_folder / std::string(kPatientsFolder),
                                 export_folder / "export.json", export_folder / "patients.csv",
                                 export_folder / "documents.csv"};
  while (!stack.empty()) {
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    bool missing = false;
    if (!lstat_of(path, st, missing)) continue;
    if (S_ISLNK(st.st_mode)) throw AppError::validation(std::string(kUnsafePath));
    if (S_ISDIR(st.st_mode)) {
      if (path.parent_path() == export_folder && path.filename() != kPatientsFolder) {
        throw AppError::validation(std::string(kUnsafePath));
      }
      std::error_code error;
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        stack.push_back(it->path());
      }
      if (error) throw AppError::io(platform::os_error_text(error.value()));
      continue;
    }
    const auto relative = relative_text(export_folder, path);
    if (!relative) throw AppError::validation(std::string(kUnsafePath));
    fingerprint[text_sha256(*relative)] = content_sha256(path);
  }
  return fingerprint;
}

ExportFingerprint verify_export_ownership(const fs::path& data_folder,
                                          const fs::path& export_folder) {
  const fs::path record_path = export_ownership_record_path(data_folder, export_folder);
  ExportFingerprint record;
  try {
    platform::UniqueFd fd(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw AppError::io("unreadable");
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    const json::Value value = json::parse(text);
    if (value.type() != json::Type::Object) throw AppError::validation("not an object");
    for (const json::Member& member : value.members()) {
      if (member.value.type() != json::Type::String) throw AppError::validation("not a text");
      record[member.key] = member.value.as_string();
    }
  } catch (const AppError&) {
    throw AppError::validation(std::string(kNotOwned));
  }
  const ExportFingerprint now = fingerprint_export_folder(export_folder);
  const std::string manifest_key = text_sha256(kManifestName);
  const auto recorded_manifest = record.find(manifest_key);
  const auto current_manifest = now.find(manifest_key);
  if (recorded_manifest == record.end() || current_manifest == now.end() ||
      recorded_manifest->second != current_manifest->second) {
    throw AppError::validation(std::string(kNotOwned));
  }
  for (const auto& [name, digest] : now) {
    const auto it = record.find(name);
    if (it == record.end() || it->second != digest)
      throw AppError::validation(std::string(kNotOwned));
  }
  return now;
}

std::vector<fs::path> list_legacy_export_files(const fs::path& export_folder) {
  const auto refuse = [] { return AppError::validation(std::string(kLegacyRefused)); };
  struct stat st {};
  if (::lstat(export_folder.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) throw refuse();
  std::error_code error;
  const fs::path canonical = fs::canonical(export_folder, error);
  if (error) throw refuse();
  const fs::path manifest_path = export_folder / "export.json";
  if (::lstat(manifest_path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) throw refuse();
  records::LegacyExportManifest manifest;
  try {
    platform::UniqueFd fd(::open(manifest_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw refuse();
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    manifest = json::read_record_from_bytes<records::LegacyExportManifest>(text);
  } catch (const AppError&) {
    throw refuse();
  }
  if (util::trim_unicode(manifest.exported_at).empty() || manifest.contract_version == 0)
    throw refuse();
  try {
    for (const char* name : {"export.json", "patients.csv", "documents.csv"}) {
      check_legacy_export_path(canonical, export_folder / name, true);
    }
    std::set<fs::path> documents;
    for (const records::LegacyExportPatient& patient : manifest.patients) {
      if (!is_safe_export_name(patient.folder)) throw refuse();
      const fs::path patients = export_folder / std::string(kPatientsFolder);
      check_legacy_export_path(canonical, patients, false);
      check_legacy_export_path(canonical, patients / patient.folder, false);
      for (const records::LegacyExportDocument& document : patient.documents) {
        if (!is_safe_export_name(document.exported_filename)) throw refuse();
        const fs::path file = patients / patient.folder / document.exported_filename;
        check_legacy_export_path(canonical, file, true);
        documents.insert(file);
      }
    }
    std::vector<fs::path> files(documents.begin(), documents.end());
    files.push_back(export_folder / "patients.csv");
    files.push_back(export_folder / "documents.csv");
    files.push_back(export_folder / "export.json");
    return files;
  } catch (const AppError&) {
    throw refuse();
  }
}

void shred_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw AppError::io(platform::os_error_text(errno));
  if (!S_ISLNK(st.st_mode)) {
    if ((st.st_mode & S_IWUSR) == 0) ::chmod(path.c_str(), st.st_mode | S_IWUSR);
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw AppError::io(platform::os_error_text(errno));
    std::vector<std::uint8_t> block(kDigestBlock);
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      util::fill_random(std::span(block.data(), n));
      std::size_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(fd.get(), block.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw AppError::io(platform::os_error_text(w < 0 ? errno : EIO));
        done += static_cast<std::size_t>(w);
      }
      left -= n;
    }
    if (::fsync(fd.get()) != 0) throw AppError::io(platform::os_error_text(errno));
  }
  platform::remove_file(path);
}

SecureDeleteOutcome secure_delete_export(const fs::path& data_folder,
                                         const fs::path& export_folder) {
  const fs::path record = export_ownership_record_path(data_folder, export_folder);
  std::vector<fs::path> files;
  const bool has_record = fs::exists(record);
  if (has_record) {
    // Every file found is in the record with its content unchanged, so the walk's files are
    // exactly the recorded ones still present.
    const ExportFingerprint verified = verify_export_ownership(data_folder, export_folder);
    std::vector<fs::path> stack = {export_folder / std::string(kPatientsFolder),
                                   export_folder / "export.json", export_folder / "patients.csv",
                                   export_folder / "documents.csv"};
    while (!stack.empty()) {
      const fs::path path = std::move(stack.back());
      stack.pop_back();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        for (const auto& entry : fs::directory_iterator(path)) stack.push_back(entry.path());
        continue;
      }
      const auto relative = relative_text(export_folder, path);
      if (relative && verified.contains(text_sha256(*relative))) files.push_back(path);
    }
  } else {
    files = list_legacy_export_files(export_folder);
  }
  SecureDeleteOutcome outcome;
  for (const fs::path& file : files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    shred_file(file);
    ++outcome.files_removed;
  }
  // Folders go only when nothing is left in them: a file nobody recorded keeps its folder.
  std::vector<fs::path> folders;
  const fs::path patients = export_folder / std::string(kPatientsFolder);
  std::error_code error;
  for (fs::directory_iterator it(patients, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
  }
  folders.push_back(patients);
  for (const fs::path& folder : folders) ::rmdir(folder.c_str());
  outcome.folder_removed = ::rmdir(export_folder.c_str()) == 0;
  if (has_record && ::unlink(record.c_str()) != 0 && errno != ENOENT) {
    throw AppError::io("Export ownership record could not be retired");
  }
  return outcome;
}

}  // namespace keldrin::storage
