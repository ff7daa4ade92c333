#include "keldrin/core/storage/export_container.hpp"

#include <array>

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

}  // namespace keldrin::storage
