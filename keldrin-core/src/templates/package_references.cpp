#include "keldrin/core/templates/package_references.hpp"

#include <algorithm>
#include <vector>

#include "keldrin/core/util/unicode.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXlinkNs = "http://www.w3.org/1999/xlink";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}
bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equal_ascii_ci(text.substr(text.size() - suffix.size()), suffix);
}
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ascii_ci(text.substr(0, prefix.size()), prefix);
}

bool has_uri_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::optional<std::string> resolve_relationship_target(std::string_view base,
                                                       std::string_view target) {
  if (target.empty() || has_uri_scheme(target)) return std::nullopt;
  std::vector<std::string_view> stack;
  if (!base.empty() && !target.starts_with('/')) stack = split(base, '/');
  for (const std::string_view segment : split(target, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (stack.empty()) return std::nullopt;
      stack.pop_back();
      continue;
    }
    stack.push_back(segment);
  }
  if (stack.empty()) return std::nullopt;
  return join(stack);
}

std::optional<std::string> percent_decode_reference(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::set<std::string> reference_candidates(std::optional<std::string_view> base,
                                           std::string_view reference) {
  std::vector<std::string> candidates{std::string(reference)};
  if (const auto cut = reference.find_first_of("?#"); cut != std::string_view::npos) {
    candidates.emplace_back(reference.substr(0, cut));
  }
  const std::size_t written = candidates.size();
  for (std::size_t i = 0; i < written; ++i) {
    if (auto decoded = percent_decode_reference(candidates[i]))
      candidates.push_back(std::move(*decoded));
  }
  const std::size_t before_slashes = candidates.size();
  for (std::size_t i = 0; i < before_slashes; ++i) {
    if (candidates[i].find('\\') == std::string::npos) continue;
    std::string copy = candidates[i];
    std::replace(copy.begin(), copy.end(), '\\', '/');
    candidates.push_back(std::move(copy));
  }

  std::set<std::string> result;
  for (const std::string& candidate : candidates) {
    if (auto strict = resolve_relationship_target(base.value_or(""), candidate))
      result.insert(std::move(*strict));
    if (has_uri_scheme(candidate)) continue;
    // Lenient: a reference that climbs above the root still names what it names below it.
    std::vector<std::string_view> segments;
    if (base && !candidate.starts_with('/') && !base->empty()) segments = split(*base, '/');
    for (const std::string_view segment : split(candidate, '/')) {
      if (segment.empty() || segment == ".") continue;
      if (segment == "..") {
        if (!segments.empty()) segments.pop_back();
        continue;
      }
      segments.push_back(segment);
    }
    if (!segments.empty()) result.insert(join(segments));
  }
  return result;
}

std::optional<std::unordered_set<std::string>> still_referenced_ids(
    const XmlIndex& index, const std::set<std::string>& ids) {
  std::unordered_set<std::string> found;
  if (ids.empty()) return found;
  for (std::size_t a = 0; a < index.attributes.size(); ++a) {
    const std::string_view raw = index.raw_value(a);
    std::string value;
    if (raw.find_first_of("&\t\n\r") != std::string_view::npos) {
      auto decoded = attribute_value(index, a);
      if (!decoded) return std::nullopt;
      value = std::move(*decoded);
    } else {
      value = raw;
    }
    if (ids.contains(value)) found.insert(std::move(value));
  }
  return found;
}

std::unordered_set<std::string> collect_odf_references(TemplatePackage& package,
                                                       std::string_view content_text) {
  std::unordered_set<std::string> references;
  for (const ZipEntry& entry : package.entries()) {
    const std::string& name = entry.name;
    if (name.ends_with('/') || name == "META-INF/manifest.xml" || name.size() <= 3) continue;
    if (!ends_with_ascii_ci(name, ".xml") && !ends_with_ascii_ci(name, ".rdf")) continue;
    std::string text;
    if (name == "content.xml") {
      text = std::string(content_text);
    } else {
      auto read = package.read_text(name);
      if (!read) throw invalid_template_file_error(package.kind());
      text = std::move(*read);
    }
    const auto index = parse_xml_index(std::move(text));
    if (!index) throw invalid_template_file_error(package.kind());
    const auto slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? std::string() : name.substr(0, slash);
    for (std::size_t a = 0; a < index->attributes.size(); ++a) {
      const auto ns = index->attribute_namespace(a);
      if (!ns) continue;
      const std::string_view local = index->attribute_local_name(a);
      const bool reference = (*ns == kRdfNs && (local == "resource" || local == "about")) ||
                             (*ns == kXlinkNs && local == "href");
      if (!reference) continue;
      const auto value = attribute_value(*index, a);
      if (!value) throw invalid_template_file_error(package.kind());
      for (auto& candidate : reference_candidates(base, *value)) references.insert(candidate);
    }
  }
  return references;
}

bool is_xml_part_name(std::string_view name) {
  return ends_with_ascii_ci(name, ".xml") || ends_with_ascii_ci(name, ".rels");
}

}  // namespace keldrin::templates
