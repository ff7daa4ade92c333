#include "keldrin/core/transfer/manifest_validation.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/documents/model_group_metadata.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::transfer {
namespace {

constexpr std::size_t kMaxExtensionChars = 10;
constexpr std::size_t kMaxCatalogTaxonomyEntries = 20'000;
constexpr std::uint64_t kMaxCatalogPathNames = 100'000;
// The root's name plus 32 levels below it.
constexpr std::size_t kMaxPathNames = 33;

[[noreturn]] void refuse(std::string_view message) {
  throw AppError::validation(std::string(message));
}

bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }

bool is_model_file_type(std::string_view file_type) {
  if (file_type.size() != 3) return false;
  std::string lower(file_type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "stl" || lower == "ply";
}

// Per validation: each block hashed once, every referenced block counted once, and no
// document listed twice (across all patient entries of a delta).
struct DocumentWalk {
  ContainerIndex& blocks;
  BlockDigestCache cache;
  std::set<std::uint32_t> referenced;
  std::unordered_set<std::string> seen;

  void check(const records::DocPayload& document) {
    check_document_metadata(document);
    if (!seen.insert(document.source_id).second) refuse(kDocumentListedTwice);
    verify_blob_ref(document.original_blob, blocks, cache);
    referenced.insert(document.original_blob.index);
    if (document.thumbnail_blob) {
      verify_blob_ref(*document.thumbnail_blob, blocks, cache);
      referenced.insert(document.thumbnail_blob->index);
    }
  }

  void check_coverage() const {
    const std::size_t total = blocks.blocks.size();
    const std::size_t named = referenced.size();
    if (named != total) {
      throw AppError::validation(
          fmt::format("the file failed its integrity check ({} of {} payload blocks are not "
                      "referenced by its index) — it may be corrupted or truncated",
                      total - named, total));
    }
  }
};

void check_payload_digest(const std::string& declared, std::string_view computed) {
  // Byte for byte: a digest in upper-case digits is not the digest this system writes.
  if (declared != computed) refuse(kPayloadHashMismatch);
}

}  // namespace

void validate_transfer_manifest(const records::Manifest& manifest, std::string_view payload_digest,
                                ContainerIndex& blocks) {
  if (manifest.format_version > kNewestTransferFormat) {
    throw AppError::validation(
        fmt::format("this patient file was created by a newer version of Keldrin (format {}); "
                    "please update first",
                    manifest.format_version));
  }
  validate_manifest_model_groups(manifest.model_groups, manifest.documents,
                                 manifest.format_version);
  check_payload_digest(manifest.payload_sha256, payload_digest);
  DocumentWalk walk{blocks, {}, {}, {}};
  for (const records::DocPayload& document : manifest.documents) walk.check(document);
  walk.check_coverage();
}

void validate_delta_manifest(const records::DeltaManifest& manifest,
                             std::string_view payload_digest, ContainerIndex& blocks) {
  if (manifest.format_version > kNewestTransferFormat) {
    throw AppError::validation(
        fmt::format("this file was created by a newer version of Keldrin (format {}); please "
                    "update first",
                    manifest.format_version));
  }
  check_payload_digest(manifest.payload_sha256, payload_digest);
  DocumentWalk walk{blocks, {}, {}, {}};
  for (const records::DeltaPatientEntry& entry : manifest.patients) {
    validate_manifest_model_groups(entry.model_groups, entry.documents, manifest.format_version);
    for (const records::DocPayload& document : entry.documents) {
      walk.check(document);
      if (document.file_size < 0 ||
          static_cast<std::uint64_t>(document.file_size) != document.original_blob.len) {
        refuse(kDeclaredSizeMismatch);
      }
    }
  }
  walk.check_coverage();
}

void verify_blob_ref(const records::BlobRef& ref, ContainerIndex& blocks, BlockDigestCache& cache) {
  if (ref.index >= blocks.blocks.size()) {
    throw AppError::validation(
        fmt::format("the file references a missing data block (#{})", ref.index));
  }
  const std::uint64_t real_length = blocks.blocks[ref.index].length;
  auto found = cache.find(ref.index);
  if (found == cache.end()) {
    found = cache.emplace(ref.index, digest_block(blocks, ref.index)).first;
  }
  if (real_length != ref.len || found->second != ref.sha256) refuse(kBlockIntegrityFailed);
}

std::string normalize_extension(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (out.size() == kMaxExtensionChars) break;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

void check_document_metadata(const records::DocPayload& document) {
  if (normalize_extension(document.file_type) != normalize_extension(document.original_ext)) {
    refuse(kDocumentMetadataInvalid);
  }
}

void validate_manifest_model_groups(const std::vector<records::ModelGroupPayload>& groups,
                                    const std::vector<records::DocPayload>& documents,
                                    std::uint32_t format_version) {
  if (format_version < kFirstModelGroupFormat && !groups.empty()) refuse(kModelGroupsNeedFormat3);
  if (groups.empty()) return;
  std::unordered_map<std::string_view, const records::DocPayload*> by_source_id;
  for (const records::DocPayload& document : documents) {
    by_source_id.emplace(document.source_id, &document);
  }
  for (const records::ModelGroupPayload& group : groups) {
    validate_model_group_metadata(group.name, group.members);
    for (const records::ModelGroupMember& member : group.members) {
      const auto found = by_source_id.find(member.document_id);
      if (found == by_source_id.end()) refuse(kModelGroupOutsideEntry);
      if (!is_model_file_type(found->second->file_type)) refuse(kModelGroupNotModel);
    }
  }
}

void validate_import_catalog(const std::vector<records::TagPayload>& tags,
                             const std::vector<records::TaxNodePayload>& taxonomy_nodes,
                             const std::vector<records::CustomFieldPayload>& custom_fields) {
  if (taxonomy_nodes.size() > kMaxCatalogTaxonomyEntries) refuse(kImportCatalogInvalid);
  std::uint64_t path_names = 0;
  for (const records::TaxNodePayload& node : taxonomy_nodes) {
    path_names += node.path.size();  // at most 20,000 lists held in memory: cannot wrap
  }
  if (path_names > kMaxCatalogPathNames) refuse(kImportCatalogInvalid);

  for (const records::TagPayload& tag : tags) {
    const bool known_type =
        tag.tag_type == "document_type" || tag.tag_type == "patient" || tag.tag_type == "smart";
    const bool known_role = tag.role == "associated" || tag.role == "independent";
    if (is_blank(tag.name) || !known_type || !known_role) refuse(kImportCatalogInvalid);
  }
  for (const records::TaxNodePayload& node : taxonomy_nodes) {
    if (node.path.size() > kMaxPathNames) {
      throw AppError::validation(db::import_depth_message());
    }
    const bool known_scope =
        node.scope == "document" || node.scope == "patient" || node.scope == "library";
    if (node.path.empty() || !known_scope) refuse(kImportCatalogInvalid);
    for (const std::string& name : node.path) {
      if (is_blank(name)) refuse(kImportCatalogInvalid);
    }
  }
  for (const records::CustomFieldPayload& field : custom_fields) {
    try {
      db::custom_field_repository::validate_definition(field.label, field.field_type, field.scope,
                                                       field.options);
    } catch (const AppError&) {
      refuse(kImportCatalogInvalid);
    }
  }
}

}  // namespace keldrin::transfer
