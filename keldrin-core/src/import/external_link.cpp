#include "keldrin/core/import/external_link.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/result_row.hpp"

namespace keldrin::import {
namespace {

AppError field_refusal(std::string_view word) {
  return AppError::validation("The " + std::string(word) + " of the outside record is not valid.");
}

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  // White space at either end, by Unicode's White_Space property.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto n = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < n) {
    std::int32_t next = start;
    UChar32 c = 0;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = n;
  while (end > start) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

AppError invalid_text() { return AppError::validation("invalid link text"); }

}  // namespace

std::optional<std::string> normalize_link_text(const std::optional<std::string>& text,
                                               std::size_t max_chars) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  const auto cps = code_points(trimmed);
  for (UChar32 c : cps) {
    const auto type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || c == 0xFEFF) throw invalid_text();
  }
  if (cps.size() > max_chars) throw invalid_text();
  return std::string(trimmed);
}

std::optional<std::string> normalize_link_site(const std::optional<std::string>& site) {
  if (!site) return std::nullopt;
  std::string lowered = *site;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  auto text = normalize_link_text(lowered, 100);
  if (!text) return std::nullopt;
  for (unsigned char c : *text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' ||
          c == ':' || c == '_'))
      throw invalid_text();
  return text;
}

std::optional<std::string> normalize_link_record_id(const std::optional<std::string>& id) {
  auto text = normalize_link_text(id, 128);
  if (!text) return std::nullopt;
  for (unsigned char c : *text)
    if (!(std::isalnum(c) && c < 128) && c != '-' && c != '.' && c != ':' && c != '_')
      throw invalid_text();
  return text;
}

std::optional<std::string> normalize_file_number(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (!t.empty() && t.front() == '#') t = trim_unicode(t.substr(1));
  if (t.empty()) return std::nullopt;
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return out;
}

ExternalLinkKey external_link_from_record(std::string_view system, std::string_view site,
                                          std::string_view record_id) {
  if (system != kLinkSystem) throw field_refusal("system");
  std::optional<std::string> instance;
  try {
    instance = normalize_link_site(std::string(site));
  } catch (const AppError&) {
    throw field_refusal("site");
  }
  if (!instance) throw field_refusal("site");
  std::optional<std::string> id;
  try {
    id = normalize_link_record_id(std::string(record_id));
  } catch (const AppError&) {
    throw field_refusal("id");
  }
  if (!id) throw field_refusal("id");
  return {std::string(kLinkSystem), std::move(*instance), std::move(*id)};
}

std::optional<std::string> external_link_label(std::string_view system,
                                               const std::optional<std::string>& file_number) {
  std::optional<std::string> label;
  try {
    label = normalize_link_text(file_number, 40);
  } catch (const AppError&) {
    throw field_refusal("file number");
  }
  if (system == kLinkSystem && (!label || !normalize_file_number(*label)))
    throw AppError::validation("This outside record has no file number, so it cannot be linked.");
  return label;
}

records::ExternalLink external_link_from_row(const db::ResultRow& row) {
  records::ExternalLink link;
  link.id = row.text("id");
  link.system = row.text("system");
  link.instance = row.text("instance");
  link.external_id = row.text("external_id");
  link.patient_id = row.text("patient_id");
  link.label = row.optional_text("label");
  link.created_at = row.text("created_at");
  return link;
}

}  // namespace keldrin::import
