#include "keldrin/core/templates/exchange_entries.hpp"

#include <zlib.h>

#include <algorithm>
#include <functional>

#include "keldrin/core/templates/template_exchange_file.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kTokenPrefix = "cf_field_";
constexpr std::size_t kTokenLength = 45;
constexpr std::size_t kMaxPortableFields = 64;
constexpr std::size_t kMaxScanEntries = 4096;
constexpr std::size_t kMaxScanPartBytes = 16'777'216;
constexpr std::size_t kScanBudget = 67'108'864;
constexpr std::size_t kMaxDecodedBackground = 4'194'304;

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23)
                        ? c == '-'
                        : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) |
         (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

void add_new(std::vector<std::string>& into, const std::vector<std::string>& found) {
  for (const std::string& token : found) {
    if (std::find(into.begin(), into.end(), token) == into.end()) into.push_back(token);
  }
}

// Everything outside "<...>" spans, in order: joins the text runs a word processor split.
std::string without_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> inflate_bounded(std::span<const std::uint8_t> data,
                                                         std::size_t limit) {
  std::vector<std::uint8_t> out(limit + 1);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  if ((rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) || produced > limit)
    return std::nullopt;
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string field_id_of(const std::string& token) { return token.substr(kTokenPrefix.size()); }

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> find_custom_field_tokens(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kTokenPrefix, from);
    if (at == std::string_view::npos) break;
    const std::size_t id_start = at + kTokenPrefix.size();
    const bool standalone_before = at == 0 || !is_identifier_char(text[at - 1]);
    const bool id_ok = id_start + 36 <= text.size() && is_lower_uuid(text.substr(id_start, 36));
    const bool standalone_after =
        id_ok && (id_start + 36 == text.size() || !is_identifier_char(text[id_start + 36]));
    if (standalone_before && id_ok && standalone_after) {
      ranges.emplace_back(at, at + kTokenLength);
      from = at + kTokenLength;
    } else {
      from = id_start;
    }
  }
  return ranges;
}

std::vector<std::string> distinct_custom_field_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (const auto& [begin, end] : find_custom_field_tokens(text)) {
    std::string token(text.substr(begin, end - begin));
    if (std::find(tokens.begin(), tokens.end(), token) == tokens.end())
      tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<std::string> package_custom_field_tokens(std::span<const std::uint8_t> b) {
  std::vector<std::string> tokens;
  if (b.size() <= 21) return tokens;
  std::optional<std::size_t> end;
  const std::size_t lowest = b.size() > 65'557 ? b.size() - 65'557 : 0;
  for (std::size_t at = b.size() - 22 + 1; at-- > lowest;) {
    if (u32(b, at) == 0x06054B50) {
      end = at;
      break;
    }
  }
  if (!end) return tokens;
  const std::size_t count = std::min<std::size_t>(u16(b, *end + 10), kMaxScanEntries);
  struct Central {
    std::string name;
    std::uint16_t flags, method;
    std::uint32_t csize, usize, local;
  };
  std::vector<Central> entries;
  std::size_t at = u32(b, *end + 16);
  for (std::size_t i = 0; i < count; ++i) {
    // A directory we cannot walk yields nothing rather than a partial list.
    if (at > b.size() || b.size() - at < 46 || u32(b, at) != 0x02014B50) return {};
    const std::size_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30),
                      comment_len = u16(b, at + 32);
    if (b.size() - at - 46 < name_len) return {};
    entries.push_back({std::string(reinterpret_cast<const char*>(b.data() + at + 46), name_len),
                       u16(b, at + 8), u16(b, at + 10), u32(b, at + 20), u32(b, at + 24),
                       u32(b, at + 42)});
    at += 46 + name_len + extra_len + comment_len;
  }
  std::size_t budget = kScanBudget;
  for (const Central& e : entries) {
    if (budget == 0) break;
    std::string lower = e.name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (!lower.ends_with(".xml") || (e.flags & 1) || e.usize > kMaxScanPartBytes) continue;
    const std::uint64_t local = e.local;
    if (local + 30 > b.size() || u32(b, local) != 0x04034B50) continue;
    const std::uint64_t data = local + 30 + u16(b, local + 26) + u16(b, local + 28);
    if (data + e.csize > b.size()) continue;
    const std::span<const std::uint8_t> raw = b.subspan(data, e.csize);
    const std::size_t limit = std::min(budget, kMaxScanPartBytes);
    std::optional<std::vector<std::uint8_t>> output;
    if (e.method == 8) {
      output = inflate_bounded(raw, limit);
    } else if (e.method == 0 && raw.size() <= limit) {
      output.emplace(raw.begin(), raw.end());
    }
    if (!output) continue;
    budget -= output->size();
    // Tokens are ASCII and bytes of an invalid sequence are no identifier characters, so the
    // raw bytes find exactly the tokens a repaired text would.
    const std::string_view text(reinterpret_cast<const char*>(output->data()), output->size());
    add_new(tokens, distinct_custom_field_tokens(text));
    add_new(tokens, distinct_custom_field_tokens(without_markup(text)));
  }
  return tokens;
}

TaxonomyIndex build_taxonomy_index(const std::vector<records::TaxNode>& roots) {
  TaxonomyIndex index;
  std::function<void(const records::TaxNode&, const std::optional<std::string>&)> visit =
      [&](const records::TaxNode& node, const std::optional<std::string>& parent) {
        index.emplace(node.id, TaxonomyIndexEntry{node.name, parent});
        for (const records::TaxNode& child : node.children) visit(child, node.id);
      };
  for (const records::TaxNode& root : roots) visit(root, std::nullopt);
  return index;
}

std::optional<records::TagPath> portable_tag_path(const TaxonomyIndex& index,
                                                  std::string_view node_id) {
  std::vector<std::string> names;
  std::string current(node_id);
  while (true) {
    // 65 names at most, and a cycle in a damaged tree ends here too.
    if (index.empty() || names.size() > 64) return std::nullopt;
    const auto found = index.find(current);
    if (found == index.end()) return std::nullopt;
    names.push_back(found->second.name);
    if (!found->second.parent_id) break;
    current = *found->second.parent_id;
  }
  std::reverse(names.begin(), names.end());
  return records::TagPath{current, std::move(names)};
}

records::PortableImageSlot portable_image_slot(const records::ImageSlot& slot,
                                               const TaxonomyIndex& index) {
  return {slot.tag,
          slot.source,
          slot.caption,
          slot.required_ratio_w,
          slot.required_ratio_h,
          slot.tag_node_id ? portable_tag_path(index, *slot.tag_node_id) : std::nullopt};
}

records::PortableTableSlot portable_table_slot(const records::TableSlot& slot,
                                               const TaxonomyIndex& index) {
  return {slot.tag, slot.source, slot.caption, portable_tag_path(index, slot.tag_node_id)};
}

std::vector<records::PortableCustomField> portable_custom_fields(
    const std::vector<std::string>& tokens,
    const std::optional<std::map<std::string, std::string>>& aliases,
    const std::vector<records::CustomFieldDefinition>& definitions) {
  std::vector<records::PortableCustomField> fields;
  for (const std::string& token : tokens) {
    if (fields.size() >= kMaxPortableFields) break;
    if (token.size() <= 8 || !std::string_view(token).starts_with(kTokenPrefix)) continue;
    std::string field_id = field_id_of(token);
    if (aliases) {
      if (const auto mapped = aliases->find(token); mapped != aliases->end())
        field_id = mapped->second;
    }
    const auto definition =
        std::find_if(definitions.begin(), definitions.end(),
                     [&](const records::CustomFieldDefinition& d) { return d.id == field_id; });
    if (definition != definitions.end())
      fields.push_back({definition->scope, definition->label, token});
  }
  return fields;
}

records::PortableDocumentTemplate portable_document_template(
    const records::DocumentTemplate& stored, std::span<const std::uint8_t> file,
    const std::vector<records::TaxNode>& taxonomy,
    const std::vector<records::CustomFieldDefinition>& definitions) {
  std::vector<std::string> tokens = package_custom_field_tokens(file);
  for (const records::ImageSlot& slot : stored.config.image_slots) {
    add_new(tokens, distinct_custom_field_tokens(slot.caption));
  }
  if (stored.config.table_slots) {
    for (const records::TableSlot& slot : *stored.config.table_slots) {
      add_new(tokens, distinct_custom_field_tokens(slot.caption));
    }
  }
  const TaxonomyIndex index = build_taxonomy_index(taxonomy);
  records::PortableDocumentTemplate portable;
  portable.name = stored.name;
  portable.output_format = stored.output_format;
  for (const records::ImageSlot& slot : stored.config.image_slots) {
    portable.image_slots.push_back(portable_image_slot(slot, index));
  }
  if (stored.config.table_slots && !stored.config.table_slots->empty()) {
    portable.table_slots.emplace();
    for (const records::TableSlot& slot : *stored.config.table_slots) {
      portable.table_slots->push_back(portable_table_slot(slot, index));
    }
  }
  portable.custom_fields =
      portable_custom_fields(tokens, stored.config.custom_field_aliases, definitions);
  portable.file_base64 = util::base64_encode(file);
  return portable;
}

records::PortableScreenshotTemplate portable_screenshot_template(
    const records::ScreenshotTemplate& stored, const std::optional<BackgroundPicture>& background,
    const std::vector<records::CustomFieldDefinition>& definitions) {
  std::vector<std::string> tokens;
  for (const records::ScreenshotTextBox& box : stored.text_boxes)
    add_new(tokens, distinct_custom_field_tokens(box.text));
  records::PortableScreenshotTemplate portable;
  portable.screenshot_template = stored;
  // Ids and stored file names mean nothing in another vault.
  portable.screenshot_template.id.clear();
  for (records::ScreenshotTextBox& box : portable.screenshot_template.text_boxes) box.id.clear();
  if (portable.screenshot_template.background_image)
    portable.screenshot_template.background_image->file.clear();
  portable.custom_fields = portable_custom_fields(tokens, std::nullopt, definitions);
  if (background) {
    portable.background_base64 = util::base64_encode(background->bytes);
    portable.background_mime = background->mime;
  }
  return portable;
}

std::variant<std::vector<std::uint8_t>, EntrySkip> decode_template_file_bytes(
    const records::PortableDocumentTemplate& entry) {
  if (entry.file_base64.size() >= kMaxExchangeFileBase64) return EntrySkip::TooLarge;
  std::optional<std::vector<std::uint8_t>> bytes = util::base64_decode(entry.file_base64);
  if (!bytes) return EntrySkip::Damaged;
  if (bytes->size() > kMaxTemplateBytes) return EntrySkip::TooLarge;
  return std::move(*bytes);
}

std::variant<std::optional<BackgroundPicture>, EntrySkip> decode_background_picture(
    const records::PortableScreenshotTemplate& entry) {
  if (!entry.background_base64 && !entry.background_mime) return std::optional<BackgroundPicture>();
  if (!entry.background_base64 || !entry.background_mime) return EntrySkip::Damaged;
  if (entry.background_base64->size() >= kMaxExchangeBackgroundBase64) return EntrySkip::TooLarge;
  std::optional<std::vector<std::uint8_t>> bytes = util::base64_decode(*entry.background_base64);
  if (!bytes) return EntrySkip::Damaged;
  if (bytes->size() > kMaxDecodedBackground) return EntrySkip::TooLarge;
  return std::optional<BackgroundPicture>(
      BackgroundPicture{std::move(*bytes), *entry.background_mime});
}

records::ImageSlot image_slot_from_portable(const records::PortableImageSlot& slot,
                                            const std::vector<records::TaxNode>& roots,
                                            std::vector<std::string>& unresolved) {
  records::ImageSlot out{slot.tag,     slot.source,           std::nullopt,
                         slot.caption, slot.required_ratio_w, slot.required_ratio_h};
  if (slot.tag_path) out.tag_node_id = resolve_tag_path(roots, *slot.tag_path);
  if ((slot.source == "last" || slot.source == "initial") && !out.tag_node_id) {
    out.source = "manualPick";
    unresolved.push_back(slot.tag);
  }
  return out;
}

BoundImageSlots bind_image_slots(const std::vector<records::PortableImageSlot>& slots,
                                 const std::vector<records::TaxNode>& roots) {
  BoundImageSlots bound;
  for (const records::PortableImageSlot& slot : slots) {
    bound.slots.push_back(image_slot_from_portable(slot, roots, bound.unresolved));
  }
  return bound;
}

std::variant<std::vector<records::TableSlot>, EntrySkip> bind_table_slots(
    const std::vector<records::PortableTableSlot>& slots,
    const std::vector<records::TaxNode>& roots) {
  std::vector<records::TableSlot> bound;
  for (const records::PortableTableSlot& slot : slots) {
    std::optional<std::string> node =
        slot.tag_path ? resolve_tag_path(roots, *slot.tag_path) : std::nullopt;
    if (!node) return EntrySkip::UnresolvedTableTags;
    bound.push_back({slot.tag, slot.source, std::move(*node), slot.caption});
  }
  return bound;
}

CustomFieldMatch match_custom_fields(
    const std::vector<records::PortableCustomField>& fields,
    const std::vector<records::CustomFieldDefinition>& definitions) {
  CustomFieldMatch match;
  for (const records::PortableCustomField& field : fields) {
    if (field.token.size() <= 8 || !std::string_view(field.token).starts_with(kTokenPrefix))
      continue;
    const std::string id_part = field_id_of(field.token);
    const std::string label = util::to_lower_full(field.label);
    const auto local = std::find_if(
        definitions.begin(), definitions.end(), [&](const records::CustomFieldDefinition& d) {
          return d.scope == field.scope && util::to_lower_full(d.label) == label;
        });
    if (local != definitions.end()) {
      if (local->id != id_part) match.token_map[field.token] = local->id;
      continue;
    }
    const bool still_names_a_field =
        std::any_of(definitions.begin(), definitions.end(),
                    [&](const records::CustomFieldDefinition& d) { return d.id == id_part; });
    if (!still_names_a_field &&
        std::find(match.unmatched_labels.begin(), match.unmatched_labels.end(), field.label) ==
            match.unmatched_labels.end()) {
      match.unmatched_labels.push_back(field.label);
    }
  }
  return match;
}

std::string rewrite_custom_field_tokens(std::string_view text,
                                        const std::map<std::string, std::string>& token_map) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : find_custom_field_tokens(text)) {
    const auto mapped = token_map.find(std::string(text.substr(begin, end - begin)));
    if (mapped == token_map.end()) continue;
    out.append(text.substr(copied, begin - copied));
    out.append(kTokenPrefix);
    out.append(mapped->second);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

records::ScreenshotTemplate fresh_screenshot_ids(const records::ScreenshotTemplate& stored) {
  records::ScreenshotTemplate copy = stored;
  copy.id = "tpl:" + util::new_uuid_v4();
  for (records::ScreenshotTextBox& box : copy.text_boxes) box.id = "box:" + util::new_uuid_v4();
  return copy;
}

std::string truncate_to_limit(NameLimit limit, std::string_view text) {
  if (limit.unit == NameLimit::Unit::Characters) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (characters == limit.maximum) return std::string(text.substr(0, i));
      ++characters;
    }
    return std::string(text);
  }
  if (text.size() <= limit.maximum) return std::string(text);
  std::size_t end = limit.maximum;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

NameLimit remaining_limit(NameLimit limit, std::string_view text) {
  const std::size_t length =
      limit.unit == NameLimit::Unit::Characters ? character_count(text) : text.size();
  return {limit.unit, length >= limit.maximum ? 0 : limit.maximum - length};
}

std::string template_name_key(std::string_view name) {
  return util::to_lower_full(util::trim_white_space(name));
}

std::string unique_template_name(std::string_view proposed, NameLimit limit,
                                 const std::set<std::string>& used) {
  const std::string cut = truncate_to_limit(limit, util::trim_white_space(proposed));
  const std::string base(trim_end(cut));
  if (!used.contains(template_name_key(base))) return base;
  std::string candidate;
  for (int n = 2; n <= 100'000; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    candidate =
        std::string(trim_end(truncate_to_limit(remaining_limit(limit, suffix), base))) + suffix;
    if (!used.contains(template_name_key(candidate))) return candidate;
  }
  return candidate;
}

}  // namespace keldrin::templates
