#pragma once
// The checks an incoming patient file or delta passes before anything of it is used: its
// format is one this system reads, its payload is intact, every block a document names exists
// and holds exactly the promised bytes, every block is named, no document is listed twice,
// each document's type agrees with its extension, and model groups name STL or PLY documents
// of the same patient and obey the model group rules (documents/model_group_metadata.hpp).
// Also the catalog check the catalog merge runs before it writes catalog rows.
//
// Every check reads, none writes; the first failing check is thrown (a ValidationError, or
// the block source's error when a block cannot be read). Synchronous; the manifest checks read
// the file through the container, which one task uses at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/transfer/container.hpp"

namespace keldrin::transfer {

// Newer formats are refused; model groups need at least this format.
inline constexpr std::uint32_t kNewestTransferFormat = 3;
inline constexpr std::uint32_t kFirstModelGroupFormat = 3;

inline constexpr std::string_view kPayloadHashMismatch =
    "the file failed its integrity check (payload hash mismatch) — it may be corrupted or "
    "truncated";
inline constexpr std::string_view kBlockIntegrityFailed =
    "a file inside the bundle failed its integrity check";
inline constexpr std::string_view kDocumentListedTwice =
    "the file's index lists the same document twice, so the rows it carries cannot be matched "
    "to the right pictures — it is malformed and was not imported";
inline constexpr std::string_view kDocumentMetadataInvalid =
    "The import document metadata is invalid";
inline constexpr std::string_view kDeclaredSizeMismatch =
    "a document's declared size does not match its data block";
inline constexpr std::string_view kModelGroupsNeedFormat3 =
    "saved model groups require transfer format 3 or newer";
inline constexpr std::string_view kModelGroupOutsideEntry =
    "a model group references a document outside its patient entry";
inline constexpr std::string_view kModelGroupNotModel =
    "a model group references a document that is not STL or PLY";
inline constexpr std::string_view kImportCatalogInvalid = "The import catalog is invalid";

// Block number to its digest text, so that one validation hashes each block once.
using BlockDigestCache = std::unordered_map<std::uint32_t, std::string>;

// Format, model groups, payload digest, then document by document metadata, repeats and
// block references, then that every block is referenced.
void validate_transfer_manifest(const records::Manifest& manifest, std::string_view payload_digest,
                                ContainerIndex& blocks);
// Format, payload digest, then per patient entry its model groups and documents (a sourceId
// may not repeat across entries; fileSize must equal the original block's length), then
// coverage.
void validate_delta_manifest(const records::DeltaManifest& manifest,
                             std::string_view payload_digest, ContainerIndex& blocks);

// The block exists, has `len` bytes and the digest `sha256` (compared byte for byte).
void verify_blob_ref(const records::BlobRef& ref, ContainerIndex& blocks, BlockDigestCache& cache);

// The first ten ASCII letters and digits of `text`, letters lower-cased; everything else is
// skipped. The stored file names of imported documents use the same rule.
std::string normalize_extension(std::string_view text);
// fileType and originalExt agree under normalize_extension.
void check_document_metadata(const records::DocPayload& document);

// Model groups need format 3; each group passes validate_model_group_metadata and every member
// names a document of `documents` whose fileType is stl or ply (ASCII case ignored).
void validate_manifest_model_groups(const std::vector<records::ModelGroupPayload>& groups,
                                    const std::vector<records::DocPayload>& documents,
                                    std::uint32_t format_version);

// At most 20,000 taxonomy entries and 100,000 path names in all; tags with a non-blank name,
// a known type and role; taxonomy entries with 1 to 33 non-blank names and a known scope (34
// or more names: the import sentence of the tag tree depth limit); custom field definitions
// the vault itself would accept. Otherwise ValidationError kImportCatalogInvalid.
void validate_import_catalog(const std::vector<records::TagPayload>& tags,
                             const std::vector<records::TaxNodePayload>& taxonomy_nodes,
                             const std::vector<records::CustomFieldPayload>& custom_fields);

}  // namespace keldrin::transfer
