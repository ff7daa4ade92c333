#pragma once
// Patient files written by the real export writer for the transfer import tests: a manifest
// built in code, its data blocks staged as plain files, and the published .kdx.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::transfer::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline storage::FileKeySet random_file_keys() {
  std::array<std::uint8_t, db::Key32::kSize> raw{};
  util::fill_random(raw);
  return storage::FileKeySet{db::Key32(raw), std::nullopt, false};
}

inline records::PatientPayload patient(std::string last = "Cousin", std::string first = "Ann",
                                       std::string born = "1990-04-01") {
  records::PatientPayload p;
  p.last_name = std::move(last);
  p.first_name = std::move(first);
  p.date_of_birth = std::move(born);
  p.phone = "555-0100";
  return p;
}

inline records::Manifest manifest_for(records::PatientPayload p) {
  records::Manifest m;
  m.format_version = 2;
  m.created_at = "2025-03-07T14:05:09.120Z";
  m.source_contract_version = 24;
  m.patient = std::move(p);
  return m;
}

// A patient file under construction: documents name blocks by their position in `blocks`.
struct PatientFileBuilder {
  records::Manifest manifest = manifest_for(patient());
  std::vector<Bytes> blocks;

  std::uint32_t block(Bytes bytes) {
    blocks.push_back(std::move(bytes));
    return static_cast<std::uint32_t>(blocks.size() - 1);
  }

  records::DocPayload& document(const std::string& source_id, const std::string& ext,
                                const std::string& mime, Bytes original) {
    records::DocPayload d;
    d.source_id = source_id;
    d.original_filename = source_id + "." + ext;
    d.file_type = ext;
    d.mime_type = mime;
    d.document_date = "2024-05-01T00:00:00.000Z";
    d.import_date = "2024-05-02T09:00:00.000Z";
    d.original_ext = ext;
    d.original_blob.index = block(std::move(original));
    manifest.documents.push_back(std::move(d));
    return manifest.documents.back();
  }

  void thumbnail(records::DocPayload& d, const std::string& ext, Bytes bytes) {
    d.thumbnail_ext = ext;
    d.thumbnail_blob = records::BlobRef{block(std::move(bytes)), "", 0};
  }

  // Stages the blocks beside `path` and publishes the file there through the export writer.
  std::filesystem::path write(const std::filesystem::path& path) const {
    const std::filesystem::path staging = path.parent_path() / (path.filename().string() + ".in");
    std::filesystem::create_directories(staging);
    std::vector<StagedBlob> staged;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::filesystem::path file = staging / std::to_string(i);
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(blocks[i].data()),
                static_cast<std::streamsize>(blocks[i].size()));
      out.close();
      staged.push_back(StagedBlob{file, blocks[i].size()});
    }
    write_export_bundle(kPatientFileSignature, manifest, std::move(staged), nullptr, path, nullptr);
    return path;
  }
};

inline std::int64_t count_rows(db::Pool& pool, const std::string& sql) {
  db::Connection c = pool.acquire();
  return c.query_one<std::int64_t>(sql);
}

// Row counts of the tables an import writes, to show that a refused or previewed file left
// the vault as it was.
inline std::string vault_fingerprint(db::Pool& pool) {
  static const char* const kTables[] = {"patients",
                                        "tags",
                                        "taxonomy_nodes",
                                        "custom_field_definitions",
                                        "time_categories",
                                        "relation_types",
                                        "patient_relations",
                                        "documents",
                                        "patient_tags",
                                        "patient_taxonomy",
                                        "custom_field_values",
                                        "model_groups",
                                        "document_annotations",
                                        "document_derivations",
                                        "document_milestone_override"};
  std::string out;
  for (const char* table : kTables) {
    out += std::string(table) + "=" +
           std::to_string(count_rows(pool, std::string("SELECT COUNT(*) FROM ") + table)) + " ";
  }
  return out;
}

inline std::size_t files_below(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) ++n;
  }
  return n;
}

}  // namespace keldrin::transfer::testing
