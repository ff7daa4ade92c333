#pragma once
// The staging area: one folder per import job, .upload-tmp/jobs/{job id} in the data folder,
// holding the bytes (or a reference to them) and meta.json (StagedMeta). What must not go
// into the jobs table (the original file name, the source file's time) waits here until the
// import writes the document row, and goes with the folder.
//
// Blocking file work; safe from any thread (each folder is named by its own job's id, and
// every record file is written under a fresh temporary name and renamed over the target).
// Failures are IoError "<step>: <kind of the I/O error>", never a path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keldrin::jobs {

struct StagedSource {
  enum class Type { Data, Reference };
  Type type = Type::Data;
  // Reference only: the absolute path of the bytes, which stay outside the staging folder.
  std::string path;
};

struct StagedMeta {
  std::string original_filename;
  // Milliseconds since the Unix epoch; signed, so a source time before 1970 survives.
  std::optional<std::int64_t> source_mtime_ms;
  std::string content_sha256;
  std::uint64_t declared_length = 0;
  StagedSource source;
};

// base/.upload-tmp/jobs/{name}; the name is not checked (callers pass a job id from the
// table or a name that passed is_canonical_uuid).
std::filesystem::path upload_temp_dir(const std::filesystem::path& base, std::string_view name);
std::filesystem::path job_staging_root(const std::filesystem::path& base);
std::filesystem::path patient_originals_dir(const std::filesystem::path& data_dir,
                                            std::string_view patient_id);
// 36 characters, 8-4-4-4-12 lower-case hex digits with hyphens, any version.
bool is_canonical_uuid(std::string_view text) noexcept;

// "entity not found", "permission denied", …: the short kind of an errno value.
std::string io_error_kind_text(int errno_value);

// Moves (or, across volumes, copies) a received file into the job's folder as `data`.
// A digest given by the caller is taken without reading the file.
StagedMeta stage_uploaded_file(const std::filesystem::path& data_dir, std::string_view job_id,
                               const std::filesystem::path& received, std::string original_filename,
                               std::optional<std::int64_t> source_mtime_ms,
                               std::optional<std::string> known_sha256);
// Leaves the source where it is and records its absolute path.
StagedMeta stage_source_reference(const std::filesystem::path& data_dir, std::string_view job_id,
                                  const std::filesystem::path& source,
                                  std::string original_filename,
                                  std::optional<std::int64_t> source_mtime_ms);

struct FileDigest {
  std::string sha256;
  std::uint64_t length = 0;
};
// Reads in 4 MiB pieces. Throws the OsError of the open or a read.
FileDigest hash_file_sha256(const std::filesystem::path& path);

std::string staged_meta_to_json(const StagedMeta& meta);
// Throws IoError "the staging metadata is unreadable".
// The record as read, with the reader's message: json::ReadError when it does not read.
StagedMeta read_staged_meta(std::string_view bytes);
StagedMeta staged_meta_from_json(std::string_view text);
void write_staging_meta(const std::filesystem::path& folder, const StagedMeta& meta);
// nullopt when the folder has no meta.json.
std::optional<StagedMeta> read_staging_meta(const std::filesystem::path& folder);
std::filesystem::path staged_data_path(const StagedMeta& meta, const std::filesystem::path& folder);

// Temporary sibling named "<stem>.tmp-<uuid>", written, flushed, renamed over the target
// (11 attempts 20 ms apart when the rename is refused); the temporary file never stays.
void write_staging_file_atomically(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes);

// Removes the job's folder when the id is canonical; never fails.
void remove_upload_temp(const std::filesystem::path& data_dir, std::string_view id) noexcept;

}  // namespace keldrin::jobs
