#include "keldrin/core/storage/export_container.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "storage/gcm_cipher.hpp"

namespace keldrin::storage {

// The sink of one blob: refuses bytes past the length written in its prefix, and feeds both
// the section digest and the blob's own.
struct CappedHashWriter final : ByteSink {
  CappedHashWriter(BlobSectionWriter& section, std::uint64_t cap) : section(section), cap(cap) {}
  std::size_t write(std::span<const std::uint8_t> bytes) override {
    if (written + bytes.size() > cap) throw AppError::io("a file grew while it was being exported");
    write_all(*section.writer_, bytes, "");
    section.digest_->write(bytes);
    own.write(bytes);
    written += bytes.size();
    return bytes.size();
  }
  BlobSectionWriter& section;
  Sha256Sink own;
  std::uint64_t written = 0;
  std::uint64_t cap;
};

struct BlobSectionAccess {
  static std::unique_ptr<ByteSink>& writer(BlobSectionWriter& s) { return s.writer_; }
  static std::unique_ptr<Sha256Sink>& digest(BlobSectionWriter& s) { return s.digest_; }
  static void add_bytes(BlobSectionWriter& s, std::uint64_t n) { s.bytes_ += n; }
  static void add_blob(BlobSectionWriter& s) { ++s.written_; }
};

BlobSectionWriter::BlobSectionWriter(std::unique_ptr<ByteSink> writer, std::uint32_t declared)
    : writer_(std::move(writer)), digest_(std::make_unique<Sha256Sink>()), declared_(declared) {}
BlobSectionWriter::~BlobSectionWriter() = default;
BlobSectionWriter::BlobSectionWriter(BlobSectionWriter&&) noexcept = default;
BlobSectionWriter& BlobSectionWriter::operator=(BlobSectionWriter&&) noexcept = default;

BlobSectionWriter begin_blob_section(std::unique_ptr<ByteSink> writer, std::uint64_t count) {
  if (count > kMaxExportBlobs) {
    throw AppError::validation(
        fmt::format("too many files to export ({}, max {})", count, kMaxExportBlobs));
  }
  BlobSectionWriter section(std::move(writer), static_cast<std::uint32_t>(count));
  write_section_u32(section, static_cast<std::uint32_t>(count));
  return section;
}

void write_section_u32(BlobSectionWriter& section, std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  detail::put_u32_le(bytes.data(), value);
  write_all(*section.writer_, bytes, "write export container: ");
  section.digest_->write(bytes);
  section.bytes_ += 4;
}

AppError blob_too_large_error(std::uint64_t length) {
  return AppError::validation(
      fmt::format("a file is too large for this export format ({} bytes, max {})", length,
                  kMaxExportBlobLength));
}

BlobDigest write_export_blob(BlobSectionWriter& section, std::uint64_t length,
                             const ExportBlobSource& source, const FileKeySet* keys) {
  if (section.written() >= section.declared()) {
    throw AppError::validation("more files were written to the export than it declared");
  }
  if (length > kMaxExportBlobLength) throw blob_too_large_error(length);
  write_section_u32(section, static_cast<std::uint32_t>(length));
  CappedHashWriter capped(section, length);
  const std::uint64_t copied = copy_stored_plaintext(source.path, keys, capped);
  if (copied != source.expected_size) {
    throw AppError::validation("a document changed while it was being exported");
  }
  BlobDigest digest{capped.own.finish_hex(), length};
  BlobSectionAccess::add_bytes(section, capped.written);
  if (capped.written != length)
    throw AppError::validation("a file changed size while it was being exported");
  BlobSectionAccess::add_blob(section);
  return digest;
}

FinishedSection finish_blob_section(BlobSectionWriter section) {
  if (section.written() != section.declared()) {
    throw AppError::validation(fmt::format("the export declared {} files but wrote {}",
                                           section.declared(), section.written()));
  }
  FinishedSection finished;
  finished.length = section.bytes();
  finished.sha256 = BlobSectionAccess::digest(section)->finish_hex();
  finished.writer = std::move(BlobSectionAccess::writer(section));
  return finished;
}

void check_export_manifest_size(std::span<const std::uint8_t> manifest) {
  if (manifest.empty()) throw AppError::validation("the export manifest is empty");
  if (manifest.size() > kMaxExportManifest) {
    throw AppError::validation(
        fmt::format("the export manifest is too large ({} bytes)", manifest.size()));
  }
}

std::uint64_t write_bundle_container(ByteSink& writer, std::span<const std::uint8_t, 6> signature,
                                     std::span<const std::uint8_t> manifest, ByteSource& staged,
                                     std::uint64_t staged_length) {
  check_export_manifest_size(manifest);
  std::array<std::uint8_t, 4> length{};
  detail::put_u32_le(length.data(), static_cast<std::uint32_t>(manifest.size()));
  write_all(writer, signature, "write export container: ");
  write_all(writer, length, "write export container: ");
  write_all(writer, manifest, "write export container: ");
  copy_exact_payload(staged, writer, staged_length);
  return 10 + manifest.size() + staged_length;
}

namespace {

// Appends to a buffer whose capacity the caller reserved, so no write reallocates it.
struct ReservedSink final : ByteSink {
  explicit ReservedSink(std::vector<std::uint8_t>& out) : out(out) {}
  std::size_t write(std::span<const std::uint8_t> bytes) override {
    if (out.size() + bytes.size() > out.capacity()) {
      throw AppError::validation("a file grew while it was being exported");
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::vector<std::uint8_t>& out;
};

}  // namespace

std::vector<std::uint8_t> build_container_in_memory(std::span<const std::uint8_t, 6> signature,
                                                    std::span<const ExportBlobSource> files,
                                                    const FileKeySet* keys,
                                                    const ManifestForSection& manifest) {
  // The section's exact length is known from the plan; the manifest's only after the blobs,
  // so the section is written after a gap as large as the largest manifest and moved down
  // over the unused part of the gap at the end.
  std::uint64_t section_length = 4;
  for (const auto& file : files) {
    if (file.expected_size > kMaxExportBlobLength) throw blob_too_large_error(file.expected_size);
    section_length += 4 + file.expected_size;
  }
  const std::uint64_t gap = 10 + kMaxExportManifest;
  if (gap + section_length > kMaxInMemoryContainer) {
    throw AppError::validation(
        fmt::format("this export is too large to build in memory ({} bytes, max {}); export it "
                    "to a file instead",
                    gap + section_length, kMaxInMemoryContainer));
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(gap + section_length));
  out.resize(static_cast<std::size_t>(gap));

  BlobSectionWriter section = begin_blob_section(std::make_unique<ReservedSink>(out), files.size());
  std::vector<BlobDigest> blobs;
  blobs.reserve(files.size());
  for (const auto& file : files) {
    blobs.push_back(write_export_blob(section, file.expected_size, file, keys));
  }
  const FinishedSection finished = finish_blob_section(std::move(section));
  const std::vector<std::uint8_t> manifest_bytes = manifest(blobs, finished.sha256);
  check_export_manifest_size(manifest_bytes);

  const std::size_t start = 10 + manifest_bytes.size();
  std::memmove(out.data() + start, out.data() + gap, static_cast<std::size_t>(finished.length));
  std::copy(signature.begin(), signature.end(), out.begin());
  detail::put_u32_le(out.data() + 6, static_cast<std::uint32_t>(manifest_bytes.size()));
  std::copy(manifest_bytes.begin(), manifest_bytes.end(), out.begin() + 10);
  out.resize(start + static_cast<std::size_t>(finished.length));
  return out;
}

}  // namespace keldrin::storage
