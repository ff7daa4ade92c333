#pragma once
// Proof that a folder is an export this vault wrote and that nobody has added to it since:
// an ownership record in the data folder's "config/export-ownership" (the digest of each
// created file's relative path mapped to the digest of its content), or, for older exports,
// the legacy manifest "export.json" of the folder. The secure deletion of an export removes
// exactly the files the record (or the manifest) accounts for, and nothing else.
//
// Synchronous file-system work, no locks; run it where blocking is allowed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace keldrin::storage {

// Digest of relative path text -> digest of content, ordered by the first.
using ExportFingerprint = std::map<std::string, std::string>;

// config/export-ownership/<sha256 of the folder's canonical path>.json.
// ValidationError "Export folder is unavailable" when the folder cannot be resolved.
std::filesystem::path export_ownership_record_path(const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& export_folder);
void write_export_ownership_record(const std::filesystem::path& data_folder,
                                   const std::filesystem::path& export_folder,
                                   const ExportFingerprint& fingerprint);
// The fingerprint of exactly `files` (every file the export created). ValidationError
// "Export contains an unsafe path" for a file outside the folder.
void record_export_ownership(const std::filesystem::path& data_folder,
                             const std::filesystem::path& export_folder,
                             const std::vector<std::filesystem::path>& files);
// export.json, patients.csv, documents.csv and the "Patients" tree as they are now.
ExportFingerprint fingerprint_export_folder(const std::filesystem::path& export_folder);
// The current fingerprint when the folder matches its record; ValidationError "Export does
// not match a recorded ownership manifest" otherwise.
ExportFingerprint verify_export_ownership(const std::filesystem::path& data_folder,
                                          const std::filesystem::path& export_folder);
// The files the legacy manifest accounts for (existing or not), documents first, then
// patients.csv, documents.csv and export.json. ValidationError "Legacy export contains an
// invalid manifest or unsafe path".
std::vector<std::filesystem::path> list_legacy_export_files(
    const std::filesystem::path& export_folder);

// Overwrites once with random bytes (64 KiB at a time), syncs and deletes a file; a link is
// only deleted. IoError on failure.
void shred_file(const std::filesystem::path& path);

struct SecureDeleteOutcome {
  std::size_t files_removed = 0;
  bool folder_removed = false;  // false when files the record does not list kept it
};
// The secure deletion of an export folder: verifies the ownership record (or, without one,
// the legacy manifest), shreds exactly the files it accounts for, removes the folders the
// export made when they are empty, and retires the record. Files nobody recorded stay.
SecureDeleteOutcome secure_delete_export(const std::filesystem::path& data_folder,
                                         const std::filesystem::path& export_folder);

}  // namespace keldrin::storage
