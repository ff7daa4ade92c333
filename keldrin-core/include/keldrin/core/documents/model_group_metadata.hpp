#pragma once
// The content rules of a 3D model group (name and members), shared by the model group
// store and the patient-file transfer, and the one written form of a member list: the
// compact JSON that is stored as `members_json` and whose bytes the limits measure. Reads
// no database; pure functions, safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/model_group.hpp"

namespace keldrin::transfer {

// Name bytes plus written member bytes of one group, and of all groups of one patient. Kept
// small enough that every listing reads a patient's groups in full.
inline constexpr std::uint64_t kModelGroupMetadataLimitBytes = 8'388'608;
// The one algorithm whose component numbers a split source may carry.
inline constexpr std::string_view kComponentAlgorithm = "position-connectivity-v1";

inline constexpr std::string_view kModelGroupNameInvalid =
    "the model group name must contain 1 to 1024 bytes of text";
inline constexpr std::string_view kModelGroupNeedsMember =
    "a model group needs at least one source document";
inline constexpr std::string_view kModelGroupTooLarge =
    "the model group metadata exceeds the 8 MiB limit";
inline constexpr std::string_view kModelSourceInvalid =
    "model sources need valid unique document ids and nonempty names";
inline constexpr std::string_view kModelSourceFingerprint =
    "split model sources require a SHA256 fingerprint; unsplit sources must omit it";
inline constexpr std::string_view kModelSourceAlgorithm =
    "split model sources require a supported component algorithm; unsplit sources must omit it";
inline constexpr std::string_view kModelPartInvalid =
    "model parts need unique ids, nonempty names and components";
inline constexpr std::string_view kModelComponentReused =
    "a component may belong to only one part of a model source";

// U+0000 to U+001F or U+007F to U+009F anywhere in the text.
bool has_control_character(std::string_view text);
// At most max_bytes long, not blank (White_Space only) and free of control characters.
bool is_usable_label(std::string_view text, std::size_t max_bytes);

// The members as compact JSON: `sourceSha256` always written (null when absent),
// `componentAlgorithm` left out when absent. Cannot fail: every member is text and
// integers, and the writer escapes whatever bytes a text holds.
std::string encode_model_group_members(const std::vector<records::ModelGroupMember>& members);

// Checks the name, then that there is a member, then the size, then member by member its
// ids, fingerprint, algorithm and parts. Throws ValidationError with the first failing
// rule's sentence above.
void validate_model_group_metadata(std::string_view name,
                                   const std::vector<records::ModelGroupMember>& members);

}  // namespace keldrin::transfer
