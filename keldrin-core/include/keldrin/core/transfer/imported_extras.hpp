#pragma once
// What a patient file carries on top of its documents: drawing layers, derivation links,
// milestone overrides and saved 3D model groups. Each step runs inside the import's
// transaction on its connection and finds documents through the document map, so a document
// that was already held (skipped) is a target just like a new one. What the vault already
// holds wins; what cannot be applied is counted, not reported as an error.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/transfer/catalog_merge.hpp"

namespace keldrin::db {
class Connection;
}

namespace keldrin::transfer {

inline constexpr char kStoredModelGroupInvalid[] =
    "cannot import: stored model group metadata is invalid";
inline constexpr char kModelGroupNotLanded[] =
    "a model group's source document did not land on its patient";
inline constexpr char kModelGroupDestinationNotModel[] =
    "a model group's destination source is not an STL or PLY document of its patient";
inline constexpr char kModelGroupNotEncodable[] = "a model group's metadata could not be encoded";

// The vault document that stands for a document of the file.
struct MappedDocument {
  std::string document_id;
  std::string patient_id;
};
// sourceId of a DocPayload to its vault document.
using DocumentMap = std::unordered_map<std::string, MappedDocument>;

struct ExtrasCounters {
  std::uint64_t annotations = 0;
  std::uint64_t derivations = 0;
  std::uint64_t milestone_overrides = 0;
  std::uint64_t annotations_skipped = 0;
  std::uint64_t derivations_skipped = 0;
  std::uint64_t milestone_overrides_skipped = 0;
};

void import_annotations_and_derivations(db::Connection& connection,
                                        const std::vector<records::DocPayload>& documents,
                                        const DocumentMap& documents_map,
                                        std::string_view timestamp, ExtrasCounters& counters);

// Answers the number of groups inserted. A group whose signature the patient already has, or
// that the file lists twice, is neither inserted nor counted.
std::uint64_t import_model_groups(db::Connection& connection,
                                  const std::vector<records::ModelGroupPayload>& groups,
                                  std::string_view patient_id, std::string_view timestamp,
                                  const DocumentMap& documents_map);

void import_milestone_overrides(db::Connection& connection,
                                const std::vector<records::MilestoneOverridePayload>& overrides,
                                std::string_view patient_id, const IdMap& taxonomy_map,
                                const DocumentMap& documents_map, ExtrasCounters& counters);

// The identity of a group for the import: the JSON array of its name and its members after
// normalising (fingerprints lower-cased, the default component algorithm filled in, components,
// parts and members sorted), so order and fingerprint case alone make no new group.
std::string model_group_signature(std::string_view name,
                                  std::vector<records::ModelGroupMember> members);

}  // namespace keldrin::transfer
