#pragma once
// Templates turned into their portable form for an exchange file, and portable entries
// bound again to the receiving vault. Node ids travel as paths of node names, custom
// fields as scope, label and the token the template uses. Nothing here fails with an error:
// what cannot be carried is left out, what cannot be bound is reported per entry.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "keldrin/core/records/document_template.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/portable_template.hpp"
#include "keldrin/core/records/taxonomy.hpp"
#include "keldrin/core/records/template_exchange.hpp"

namespace keldrin::templates {

// ---- Building entries -------------------------------------------------------------

// Byte ranges [first, second) of the tokens "cf_field_" + lowercase UUID that stand alone.
std::vector<std::pair<std::size_t, std::size_t>> find_custom_field_tokens(std::string_view text);
std::vector<std::string> distinct_custom_field_tokens(std::string_view text);
// Tokens of the XML parts of an office package, including ones split across text runs.
std::vector<std::string> package_custom_field_tokens(std::span<const std::uint8_t> package);

struct TaxonomyIndexEntry {
  std::string name;
  std::optional<std::string> parent_id;
};
using TaxonomyIndex = std::map<std::string, TaxonomyIndexEntry, std::less<>>;
TaxonomyIndex build_taxonomy_index(const std::vector<records::TaxNode>& roots);
std::optional<records::TagPath> portable_tag_path(const TaxonomyIndex& index,
                                                  std::string_view node_id);
// A slot with its node as a path of names; without a path when the slot has no node or the
// path cannot be built from the index.
records::PortableImageSlot portable_image_slot(const records::ImageSlot& slot,
                                               const TaxonomyIndex& index);
records::PortableTableSlot portable_table_slot(const records::TableSlot& slot,
                                               const TaxonomyIndex& index);

std::vector<records::PortableCustomField> portable_custom_fields(
    const std::vector<std::string>& tokens,
    const std::optional<std::map<std::string, std::string>>& aliases,
    const std::vector<records::CustomFieldDefinition>& definitions);

records::PortableDocumentTemplate portable_document_template(
    const records::DocumentTemplate& stored, std::span<const std::uint8_t> file,
    const std::vector<records::TaxNode>& taxonomy,
    const std::vector<records::CustomFieldDefinition>& definitions);

struct BackgroundPicture {
  std::vector<std::uint8_t> bytes;
  std::string mime;
};
records::PortableScreenshotTemplate portable_screenshot_template(
    const records::ScreenshotTemplate& stored, const std::optional<BackgroundPicture>& background,
    const std::vector<records::CustomFieldDefinition>& definitions);

// ---- Binding entries --------------------------------------------------------------

enum class EntrySkip { Damaged, TooLarge, UnresolvedTableTags };

std::variant<std::vector<std::uint8_t>, EntrySkip> decode_template_file_bytes(
    const records::PortableDocumentTemplate& entry);
// nullopt: the entry carries no picture.
std::variant<std::optional<BackgroundPicture>, EntrySkip> decode_background_picture(
    const records::PortableScreenshotTemplate& entry);

// A portable tag path is bound by the one resolver of the exchange records.
using records::resolve_tag_path;

// The slot bound to the node its path names here. A "last" or "initial" slot whose node is
// not found falls back to "manualPick" and its tag is appended to `unresolved`.
records::ImageSlot image_slot_from_portable(const records::PortableImageSlot& slot,
                                            const std::vector<records::TaxNode>& roots,
                                            std::vector<std::string>& unresolved);

struct BoundImageSlots {
  std::vector<records::ImageSlot> slots;
  std::vector<std::string> unresolved;  // tags of slots that fell back to "manualPick"
};
BoundImageSlots bind_image_slots(const std::vector<records::PortableImageSlot>& slots,
                                 const std::vector<records::TaxNode>& roots);
std::variant<std::vector<records::TableSlot>, EntrySkip> bind_table_slots(
    const std::vector<records::PortableTableSlot>& slots,
    const std::vector<records::TaxNode>& roots);

struct CustomFieldMatch {
  std::map<std::string, std::string> token_map;  // full token -> local field id
  std::vector<std::string> unmatched_labels;
};
CustomFieldMatch match_custom_fields(
    const std::vector<records::PortableCustomField>& fields,
    const std::vector<records::CustomFieldDefinition>& definitions);
std::string rewrite_custom_field_tokens(std::string_view text,
                                        const std::map<std::string, std::string>& token_map);

records::ScreenshotTemplate fresh_screenshot_ids(const records::ScreenshotTemplate& stored);

struct NameLimit {
  enum class Unit { Characters, Bytes } unit = Unit::Bytes;
  std::size_t maximum = 0;

  bool operator==(const NameLimit&) const = default;
};
inline constexpr NameLimit kDocumentTemplateNameLimit{NameLimit::Unit::Bytes, 1024};
inline constexpr NameLimit kScreenshotTemplateNameLimit{NameLimit::Unit::Characters, 80};

std::string truncate_to_limit(NameLimit limit, std::string_view text);
NameLimit remaining_limit(NameLimit limit, std::string_view text);
// The key under which a name is kept in `used`: trimmed, full Unicode lowercase.
std::string template_name_key(std::string_view name);
// "Brief", then "Brief (2)", "Brief (3)", … within the limit; the caller adds the answer's
// key to `used` before naming the next template.
std::string unique_template_name(std::string_view proposed, NameLimit limit,
                                 const std::set<std::string>& used);

}  // namespace keldrin::templates
