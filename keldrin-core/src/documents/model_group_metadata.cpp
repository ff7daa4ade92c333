#include "keldrin/core/documents/model_group_metadata.hpp"

#include <set>
#include <unordered_set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::transfer {
namespace {

// Member document ids and part ids; names may be four times longer.
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kSha256HexDigits = 64;

[[noreturn]] void refuse(std::string_view message) {
  throw AppError::validation(std::string(message));
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != kSha256HexDigits) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void check_parts(const records::ModelGroupMember& member) {
  std::unordered_set<std::string_view> part_ids;
  std::set<std::uint32_t> components;
  for (const records::ModelGroupPart& part : member.parts) {
    if (!is_usable_label(part.id, kMaxIdBytes) || !is_usable_label(part.name, kMaxNameBytes) ||
        !part_ids.insert(part.id).second || part.components.empty()) {
      refuse(kModelPartInvalid);
    }
    for (const std::uint32_t component : part.components) {
      if (!components.insert(component).second) refuse(kModelComponentReused);
    }
  }
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (const char32_t c : util::utf8_to_utf32(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_usable_label(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !util::trim_white_space(text).empty() &&
         !has_control_character(text);
}

std::string encode_model_group_members(const std::vector<records::ModelGroupMember>& members) {
  return json::to_json_text(members);
}

void validate_model_group_metadata(std::string_view name,
                                   const std::vector<records::ModelGroupMember>& members) {
  if (!is_usable_label(name, kMaxNameBytes)) refuse(kModelGroupNameInvalid);
  if (members.empty()) refuse(kModelGroupNeedsMember);
  const std::string encoded = encode_model_group_members(members);
  if (name.size() + encoded.size() > kModelGroupMetadataLimitBytes) refuse(kModelGroupTooLarge);

  std::unordered_set<std::string_view> document_ids;
  for (const records::ModelGroupMember& member : members) {
    if (!is_usable_label(member.document_id, kMaxIdBytes) ||
        !is_usable_label(member.name, kMaxNameBytes) ||
        !document_ids.insert(member.document_id).second) {
      refuse(kModelSourceInvalid);
    }
    if (member.source_sha256) {
      if (member.parts.empty() || !is_sha256_hex(*member.source_sha256))
        refuse(kModelSourceFingerprint);
      if (member.component_algorithm && *member.component_algorithm != kComponentAlgorithm) {
        refuse(kModelSourceAlgorithm);
      }
    } else {
      if (!member.parts.empty()) refuse(kModelSourceFingerprint);
      if (member.component_algorithm) refuse(kModelSourceAlgorithm);
    }
    check_parts(member);
  }
}

}  // namespace keldrin::transfer
