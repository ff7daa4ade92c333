#include "keldrin/core/jobs/staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <variant>
#include <vector>

#include <openssl/evp.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::jobs {
namespace {

// meta.json as written: every key in this order, compact, null for an unknown source time.
// The source is {"type":"data"} or {"type":"reference","path":…}.
struct DataSource {};
struct ReferenceSource {
  std::string path;
};
using SourceRecord = std::variant<DataSource, ReferenceSource>;
KELDRIN_JSON_ADJACENT(SourceRecord, "StagedSource", "type", "path",
                      unit_alt<DataSource>("data", "Data"),
                      content_alt("reference", &ReferenceSource::path))

struct MetaRecord {
  std::string original_filename;
  std::optional<std::int64_t> source_mtime_ms;
  std::string content_sha256;
  std::uint64_t declared_length = 0;
  SourceRecord source;
};
KELDRIN_JSON_RECORD(MetaRecord, "StagedMeta",
                    req("originalFilename", &MetaRecord::original_filename),
                    opt("sourceMtimeMs", &MetaRecord::source_mtime_ms),
                    req("contentSha256", &MetaRecord::content_sha256),
                    req("declaredLength", &MetaRecord::declared_length),
                    req("source", &MetaRecord::source))

// One read buffer per hash: large enough that a big original costs few system calls.
constexpr std::size_t kHashBuffer = 4 * 1024 * 1024;
// A record file held open by another program (a scanner) is usually released within this.
constexpr int kRenameAttempts = 11;
constexpr std::chrono::milliseconds kRenamePause{20};

int errno_of(const AppError& error) {
  if (const auto* os = dynamic_cast<const platform::OsError*>(&error)) return os->code();
  return EIO;
}

AppError io_step(std::string_view step, int errno_value) {
  return AppError::io(std::string(step) + ": " + io_error_kind_text(errno_value));
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  try {
    platform::remove_tree_no_follow(path);
  } catch (const std::exception&) {
    // Best effort: what stays is found by the orphan reconciliation.
  }
}

void create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw io_step("create staging", ec.value());
}

}  // namespace

std::filesystem::path upload_temp_dir(const std::filesystem::path& base, std::string_view name) {
  return base / ".upload-tmp" / "jobs" / std::filesystem::path(std::string(name));
}
std::filesystem::path job_staging_root(const std::filesystem::path& base) {
  return base / ".upload-tmp" / "jobs";
}
std::filesystem::path patient_originals_dir(const std::filesystem::path& data_dir,
                                            std::string_view patient_id) {
  return data_dir / "patients" / std::filesystem::path(std::string(patient_id)) / "originals";
}

bool is_canonical_uuid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string io_error_kind_text(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return "entity not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "entity already exists";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EXDEV:
      return "cross-device link or rename";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case EROFS:
      return "read-only filesystem or storage medium";
    case EINTR:
      return "operation interrupted";
    case EBUSY:
      return "resource busy";
    case EINVAL:
      return "invalid input parameter";
    case EFBIG:
      return "file too large";
    case ENAMETOOLONG:
      return "invalid filename";
    case ELOOP:
      return "filesystem loop or indirection limit";
    case EIO:
      return "input/output error";
    default:
      return "other error";
  }
}

FileDigest hash_file_sha256(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw platform::OsError(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw AppError::crypto("SHA-256 is not available");
  }
  std::vector<std::uint8_t> buffer(kHashBuffer, 0);
  FileDigest digest;
  for (;;) {
    const std::size_t read = platform::read_up_to(fd.get(), buffer);
    if (read == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), read);
    digest.length += read;
    if (read < buffer.size()) break;
  }
  std::array<unsigned char, 32> bytes{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), bytes.data(), &size);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    digest.sha256 += kHex[b >> 4];
    digest.sha256 += kHex[b & 0x0f];
  }
  return digest;
}

std::string staged_meta_to_json(const StagedMeta& meta) {
  MetaRecord record{
      meta.original_filename, meta.source_mtime_ms, meta.content_sha256, meta.declared_length, {}};
  if (meta.source.type == StagedSource::Type::Reference) {
    record.source = ReferenceSource{meta.source.path};
  }
  return json::to_json_text(record);
}

StagedMeta read_staged_meta(std::string_view bytes) {
  MetaRecord record = json::read_record_from_bytes<MetaRecord>(bytes);
  StagedMeta meta{std::move(record.original_filename),
                  record.source_mtime_ms,
                  std::move(record.content_sha256),
                  record.declared_length,
                  {}};
  if (auto* reference = std::get_if<ReferenceSource>(&record.source)) {
    meta.source.type = StagedSource::Type::Reference;
    meta.source.path = std::move(reference->path);
  }
  return meta;
}

StagedMeta staged_meta_from_json(std::string_view text) {
  try {
    return read_staged_meta(text);
  } catch (const AppError&) {
    throw AppError::io("the staging metadata is unreadable");
  }
}

void write_staging_file_atomically(const std::filesystem::path& target,
                                   std::span<const std::uint8_t> bytes) {
  std::filesystem::path temp = target;
  temp.replace_extension(".tmp-" + util::new_uuid_v4());
  {
    platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw io_step("write staging metadata", errno);
    try {
      platform::write_all(fd.get(), bytes);
      platform::flush_fd(fd.get());
    } catch (const AppError& error) {
      fd.reset();
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
      throw io_step("write staging metadata", errno_of(error));
    }
  }
  for (int attempt = 1;; ++attempt) {
    try {
      platform::rename_replace(temp, target);
      break;
    } catch (const AppError& error) {
      if (attempt >= kRenameAttempts) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw io_step("commit staging metadata", errno_of(error));
      }
      std::this_thread::sleep_for(kRenamePause);
    }
  }
  try {
    platform::flush_folder(target.parent_path());
  } catch (const AppError&) {
    // The record is in place and whole; only its durability across a power cut is at stake,
    // and every reader treats a missing record as "not staged".
  }
}

void write_staging_meta(const std::filesystem::path& folder, const StagedMeta& meta) {
  const std::string text = staged_meta_to_json(meta);
  write_staging_file_atomically(
      folder / "meta.json", std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<StagedMeta> read_staging_meta(const std::filesystem::path& folder) {
  // meta.json holds a name, a digest and a path: far below this.
  constexpr std::size_t kMetaLimit = 1024 * 1024;
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = platform::read_file_if_exists(folder / "meta.json", kMetaLimit,
                                          platform::LinkPolicy::Refuse);
  } catch (const platform::FileTooLargeError&) {
    throw AppError::io("the staging metadata is unreadable");
  } catch (const AppError& error) {
    throw io_step("read staging metadata", errno_of(error));
  }
  if (!bytes) return std::nullopt;
  return staged_meta_from_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::filesystem::path staged_data_path(const StagedMeta& meta,
                                       const std::filesystem::path& folder) {
  if (meta.source.type == StagedSource::Type::Reference) return meta.source.path;
  return folder / "data";
}

StagedMeta stage_uploaded_file(const std::filesystem::path& data_dir, std::string_view job_id,
                               const std::filesystem::path& received, std::string original_filename,
                               std::optional<std::int64_t> source_mtime_ms,
                               std::optional<std::string> known_sha256) {
  const std::filesystem::path folder = upload_temp_dir(data_dir, job_id);
  create_folder(folder);
  const std::filesystem::path data = folder / "data";
  try {
    platform::rename_replace(received, data);
  } catch (const AppError&) {
    std::error_code ec;
    std::filesystem::copy_file(received, data, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) {
      remove_quietly(folder);
      throw io_step("stage upload", ec.value());
    }
    std::error_code ignored;
    std::filesystem::remove(received, ignored);
  }
  StagedMeta meta;
  meta.original_filename = std::move(original_filename);
  meta.source_mtime_ms = source_mtime_ms;
  if (known_sha256) {
    meta.content_sha256 = std::move(*known_sha256);
    std::error_code ec;
    const auto size = std::filesystem::file_size(data, ec);
    meta.declared_length = ec ? 0 : static_cast<std::uint64_t>(size);
  } else {
    try {
      FileDigest digest = hash_file_sha256(data);
      meta.content_sha256 = std::move(digest.sha256);
      meta.declared_length = digest.length;
    } catch (const AppError& error) {
      remove_quietly(folder);
      throw io_step("hash upload", errno_of(error));
    }
  }
  meta.source.type = StagedSource::Type::Data;
  write_staging_meta(folder, meta);  // on failure the folder and its data stay for a retry
  return meta;
}

StagedMeta stage_source_reference(const std::filesystem::path& data_dir, std::string_view job_id,
                                  const std::filesystem::path& source,
                                  std::string original_filename,
                                  std::optional<std::int64_t> source_mtime_ms) {
  FileDigest digest;
  try {
    digest = hash_file_sha256(source);
  } catch (const AppError& error) {
    throw io_step("read source", errno_of(error));
  }
  const std::filesystem::path folder = upload_temp_dir(data_dir, job_id);
  create_folder(folder);
  std::filesystem::path absolute = source;
  std::error_code ec;
  if (!source.empty()) {
    auto made = std::filesystem::absolute(source, ec);
    if (!ec) absolute = made;
  }
  StagedMeta meta;
  meta.original_filename = std::move(original_filename);
  meta.source_mtime_ms = source_mtime_ms;
  meta.content_sha256 = std::move(digest.sha256);
  meta.declared_length = digest.length;
  meta.source.type = StagedSource::Type::Reference;
  meta.source.path = absolute.string();
  try {
    write_staging_meta(folder, meta);
  } catch (const AppError&) {
    remove_quietly(folder);
    throw;
  }
  return meta;
}

void remove_upload_temp(const std::filesystem::path& data_dir, std::string_view id) noexcept {
  if (!is_canonical_uuid(id)) return;
  remove_quietly(upload_temp_dir(data_dir, id));
}

}  // namespace keldrin::jobs
