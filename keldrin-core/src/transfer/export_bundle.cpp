#include "keldrin/core/transfer/export_bundle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/os_random.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/storage/export_container.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "transfer_sums.hpp"

namespace keldrin::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFreeSpaceMargin = 16 * 1024 * 1024;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::size_t kWriteBuffer = 8192;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::transfer::export_bundle");
  return log;
}

AppError io_with(std::string_view prefix, const AppError& cause) {
  return AppError::io(fmt::format("{}{}", prefix, cause.message()));
}

// Removes both temporary files when the task ends, however it ends: after a success the
// region is already deleted and the bundle renamed, so nothing is found.
struct TempFiles {
  fs::path region;
  fs::path bundle;
  ~TempFiles() {
    platform::remove_quietly(region);
    platform::remove_quietly(bundle);
  }
};

// The region file behind the section writer's buffer.
struct RegionSink final : storage::ByteSink {
  explicit RegionSink(const fs::path& path)
      : file(path, storage::FileSink::Mode::CreateOrTruncate), buffer(file, kWriteBuffer) {}
  std::size_t write(std::span<const std::uint8_t> bytes) override { return buffer.write(bytes); }
  storage::FileSink file;
  storage::BufferedSink buffer;
};

// The bundle file, written through the platform's calls so that its flush to the device is
// the platform's (and a test can make it fail).
struct BundleSink final : storage::ByteSink {
  explicit BundleSink(platform::UniqueFd fd) : fd(std::move(fd)) {}
  std::size_t write(std::span<const std::uint8_t> bytes) override {
    platform::write_all(fd.get(), bytes);
    return bytes.size();
  }
  platform::UniqueFd fd;
};

struct StagedRegion {
  std::vector<WrittenBlob> written;
  std::string sha256;
  std::uint64_t length = 0;
};

StagedRegion stage_blob_region(const fs::path& region_path, const std::vector<StagedBlob>& staged,
                               const storage::FileKeySet* keys) {
  std::unique_ptr<RegionSink> sink;
  try {
    sink = std::make_unique<RegionSink>(region_path);
  } catch (const AppError& error) {
    throw io_with("stage export payload: ", error);
  }
  RegionSink& region = *sink;
  storage::BlobSectionWriter section = storage::begin_blob_section(std::move(sink), staged.size());
  StagedRegion result;
  result.written.reserve(staged.size());
  for (const StagedBlob& blob : staged) {
    const storage::BlobDigest digest = storage::write_export_blob(
        section, blob.length, storage::ExportBlobSource{blob.source_path, blob.length}, keys);
    result.written.push_back({digest.sha256, digest.length});
  }
  storage::FinishedSection finished = storage::finish_blob_section(std::move(section));
  try {
    region.buffer.flush();
  } catch (const AppError& error) {
    throw io_with("stage export payload: ", error);
  }
  result.sha256 = std::move(finished.sha256);
  result.length = finished.length;
  return result;  // the region file closes with `finished`
}

void collect_documents(records::Manifest& manifest, std::vector<records::DocPayload*>& out) {
  for (records::DocPayload& document : manifest.documents) out.push_back(&document);
}

void collect_documents(records::DeltaManifest& manifest, std::vector<records::DocPayload*>& out) {
  for (records::DeltaPatientEntry& entry : manifest.patients) {
    for (records::DocPayload& document : entry.documents) out.push_back(&document);
  }
}

template <class ManifestT>
std::string encode_manifest_text(const ManifestT& manifest) {
  std::string text;
  try {
    text = json::to_json_text(manifest);
  } catch (const std::exception& error) {
    throw AppError::validation(
        fmt::format("could not encode the export manifest: {}", error.what()));
  }
  if (text.size() > kMaxManifestLength) {
    throw AppError::validation(fmt::format(
        "this export carries too much drawing data to fit one file ({} of a maximum {} bytes of "
        "index). Export fewer documents at a time — or a narrower date window for a document "
        "transfer — and send them in two parts.",
        text.size(), kMaxManifestLength));
  }
  return text;
}

template <class ManifestT>
std::uint64_t write_bundle(const ContainerSignature& signature, ManifestT manifest,
                           std::vector<StagedBlob> staged, const storage::FileKeySet* keys,
                           const fs::path& destination,
                           std::shared_ptr<ExportSpaceReservation> reservation) {
  TempFiles temps;
  temps.region = export_container_kind_label(destination, "region");
  temps.bundle = export_container_kind_label(destination, "bundle");

  StagedRegion region = stage_blob_region(temps.region, staged, keys);
  std::vector<records::DocPayload*> documents;
  collect_documents(manifest, documents);
  export_container_helper(documents, region.written);
  manifest.payload_sha256 = region.sha256;
  region.written.clear();
  if (reservation) reservation->release(region.length);

  const std::string text = encode_manifest_text(manifest);

  platform::UniqueFd bundle_fd(
      ::open(temps.bundle.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (!bundle_fd) {
    throw AppError::io(fmt::format("stage export file: {}", platform::os_error_text(errno)));
  }
  BundleSink bundle(std::move(bundle_fd));
  std::unique_ptr<storage::FileSource> region_reader;
  try {
    region_reader = std::make_unique<storage::FileSource>(temps.region);
  } catch (const AppError& error) {
    throw io_with("stage export payload: ", error);
  }
  {
    storage::BufferedSink buffered(bundle, kWriteBuffer);
    const std::array<std::uint8_t, 6> head = signature.bytes();
    storage::write_bundle_container(
        buffered, head,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()),
        *region_reader, region.length);
    try {
      buffered.flush();
    } catch (const AppError& error) {
      throw io_with("flush export file: ", error);
    }
  }
  region_reader.reset();
  try {
    platform::flush_fd(bundle.fd.get());
  } catch (const AppError& error) {
    throw io_with("sync export file: ", error);
  }
  const int fd = bundle.fd.release();
  if (::close(fd) != 0) {
    throw AppError::io(fmt::format("sync export file: {}", platform::os_error_text(errno)));
  }

  platform::remove_quietly(temps.region);
  try {
    platform::rename_replace(temps.bundle, destination);
  } catch (const AppError& error) {
    throw io_with("publish export file: ", error);
  }
  try {
    const fs::path folder = destination.parent_path();
    platform::flush_folder(folder.empty() ? fs::path(".") : folder);
  } catch (const AppError& error) {
    // The file is in place and whole; only its survival of a power loss is uncertain.
    logger()->warn("transfer export: folder flush after publish failed cause={}", error.message());
  }
  return 10 + text.size() + region.length;
}

}  // namespace

ReservedExportBytes& process_reserved_export_bytes() {
  static ReservedExportBytes counter;
  return counter;
}

ExportSpaceReservation::ExportSpaceReservation(ReservedExportBytes& counter,
                                               std::uint64_t amount) noexcept
    : counter_(counter), remaining_(amount) {}

ExportSpaceReservation::~ExportSpaceReservation() {
  counter_.bytes.fetch_sub(remaining_.exchange(0));
}

void ExportSpaceReservation::release(std::uint64_t n) noexcept {
  std::uint64_t current = remaining_.load();
  std::uint64_t take = 0;
  do {
    take = std::min(n, current);
  } while (!remaining_.compare_exchange_weak(current, current - take));
  counter_.bytes.fetch_sub(take);
}

std::shared_ptr<ExportSpaceReservation> ensure_export_free_space(
    ReservedExportBytes& counter, const fs::path& destination, std::uint64_t amount,
    const storage::FreeSpaceQuery& query) {
  const std::scoped_lock guard(counter.lock);
  const fs::path parent = destination.parent_path();
  const std::optional<std::uint64_t> free = query(parent.empty() ? destination : parent);
  const std::uint64_t needed =
      saturating_add(saturating_add(counter.bytes.load(), amount), kFreeSpaceMargin);
  if (free && *free < needed) {
    throw AppError::validation(
        fmt::format("not enough free space to build this export ({} MB needed, {} MB free). Free "
                    "up space, or export a smaller selection.",
                    needed / kMiB, *free / kMiB));
  }
  counter.bytes.fetch_add(amount);
  return std::make_shared<ExportSpaceReservation>(counter, amount);
}

fs::path export_container_kind_label(const fs::path& destination, std::string_view kind) {
  std::string name = destination.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) name = "export";
  std::array<std::uint8_t, 8> random{};
  platform::fill_os_random(random);
  return destination.parent_path() /
         fmt::format("{}.{}-tmp-{}", name, kind, util::hex_lower(random));
}

void export_container_helper(const std::vector<records::DocPayload*>& documents,
                             const std::vector<WrittenBlob>& written) {
  const auto complete = [&](records::BlobRef& ref) {
    if (ref.index >= written.size()) {
      throw AppError::validation("the export lost track of a document's data");
    }
    ref.sha256 = written[ref.index].sha256;
    ref.len = written[ref.index].len;
  };
  for (records::DocPayload* document : documents) {
    complete(document->original_blob);
    document->file_size = static_cast<std::int64_t>(document->original_blob.len);
    if (document->thumbnail_blob) complete(*document->thumbnail_blob);
  }
}

std::string encode_export_manifest(const records::Manifest& manifest) {
  return encode_manifest_text(manifest);
}

std::string encode_export_manifest(const records::DeltaManifest& manifest) {
  return encode_manifest_text(manifest);
}

std::uint64_t write_export_bundle(const ContainerSignature& signature, records::Manifest manifest,
                                  std::vector<StagedBlob> staged, const storage::FileKeySet* keys,
                                  const fs::path& destination,
                                  std::shared_ptr<ExportSpaceReservation> reservation) {
  return write_bundle(signature, std::move(manifest), std::move(staged), keys, destination,
                      std::move(reservation));
}

std::uint64_t write_export_bundle(const ContainerSignature& signature,
                                  records::DeltaManifest manifest, std::vector<StagedBlob> staged,
                                  const storage::FileKeySet* keys, const fs::path& destination,
                                  std::shared_ptr<ExportSpaceReservation> reservation) {
  return write_bundle(signature, std::move(manifest), std::move(staged), keys, destination,
                      std::move(reservation));
}

}  // namespace keldrin::transfer
