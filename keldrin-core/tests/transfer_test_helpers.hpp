#pragma once
// Helpers shared by the transfer tests: small manifests, patient files written by the real
// export writer from plain block files, and byte-level surgery on a written container (its
// manifest swapped, bytes flipped or cut) for the refusal cases.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"

namespace keldrin::transfertest {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string u32_le(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

// A container assembled by hand: magic, version, manifest, then the blocks.
inline std::string container_bytes(const std::string& magic, std::uint16_t version,
                                   const std::string& manifest,
                                   const std::vector<std::string>& blocks) {
  std::string out = magic;
  out += static_cast<char>(version & 0xff);
  out += static_cast<char>(version >> 8);
  out += u32_le(static_cast<std::uint32_t>(manifest.size()));
  out += manifest;
  out += u32_le(static_cast<std::uint32_t>(blocks.size()));
  for (const std::string& block : blocks)
    out += u32_le(static_cast<std::uint32_t>(block.size())) + block;
  return out;
}

inline records::Manifest minimal_manifest() {
  records::Manifest m;
  m.format_version = 2;
  m.created_at = "2025-03-07T14:05:09.120Z";
  m.source_contract_version = 24;
  m.patient.last_name = "Doe";
  m.patient.first_name = "Jane";
  m.patient.date_of_birth = "1970-01-01";
  return m;
}

// A document whose original is block `original` (and thumbnail block `thumbnail`); the
// writer fills digests and lengths.
inline records::DocPayload document(std::string source_id, std::string ext, std::uint32_t original,
                                    std::optional<std::uint32_t> thumbnail = std::nullopt) {
  records::DocPayload d;
  d.source_id = std::move(source_id);
  d.original_filename = "file." + ext;
  d.file_type = ext;
  d.mime_type = "application/octet-stream";
  d.document_date = "2024-01-02";
  d.import_date = "2024-01-02T03:04:05.006Z";
  d.original_ext = ext;
  d.original_blob.index = original;
  if (thumbnail) {
    d.thumbnail_ext = "jpg";
    d.thumbnail_blob = records::BlobRef{*thumbnail, "", 0};
  }
  return d;
}

// Writes each block to a plain file under `dir` and the container to `dir/name` through the
// export writer (no file key: the files' bytes are carried as they are).
inline fs::path write_patient_file(const fs::path& dir, const std::string& name,
                                   records::Manifest manifest,
                                   const std::vector<std::string>& blocks) {
  std::vector<transfer::StagedBlob> staged;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const fs::path source = dir / ("block-" + name + "-" + std::to_string(i));
    write_bytes(source, blocks[i]);
    staged.push_back({source, blocks[i].size()});
  }
  const fs::path destination = dir / name;
  transfer::write_export_bundle(transfer::kPatientFileSignature, std::move(manifest),
                                std::move(staged), nullptr, destination, nullptr);
  return destination;
}

// The manifest text of a written container.
inline std::string manifest_text_of(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 6;
  const std::uint32_t m = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  return bytes.substr(10, m);
}

// Replaces a written container's manifest, keeping its header and payload bytes.
inline void replace_manifest(const fs::path& path, const std::string& manifest) {
  const std::string bytes = read_bytes(path);
  const std::string old = manifest_text_of(path);
  write_bytes(path, bytes.substr(0, 6) + u32_le(static_cast<std::uint32_t>(manifest.size())) +
                        manifest + bytes.substr(10 + old.size()));
}

// Reads, changes and writes back a written container's manifest.
template <class F>
void edit_manifest(const fs::path& path, F&& change) {
  records::Manifest manifest = json::from_json_text<records::Manifest>(manifest_text_of(path));
  change(manifest);
  replace_manifest(path, json::to_json_text(manifest));
}

}  // namespace keldrin::transfertest
