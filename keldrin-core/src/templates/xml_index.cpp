#include "keldrin/core/templates/xml_index.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "keldrin/core/util/unicode.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// The six prefixes whose meaning Word parts may rely on, with the only URI each may carry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kConventionalPrefixes{{
    {"w", "http://schemas.openxmlformats.org/wordprocessingml/2006/main"},
    {"r", "http://schemas.openxmlformats.org/officeDocument/2006/relationships"},
    {"a", "http://schemas.openxmlformats.org/drawingml/2006/main"},
    {"wp", "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"},
    {"pic", "http://schemas.openxmlformats.org/drawingml/2006/picture"},
    {"xml", kXmlNamespace},
}};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool name_is_conventional(std::string_view prefix, std::optional<std::string_view> uri) {
  for (const auto& [p, u] : kConventionalPrefixes) {
    if (prefix == p) return uri && *uri == u;
  }
  if (!uri) return true;
  return std::none_of(kConventionalPrefixes.begin(), kConventionalPrefixes.end(),
                      [&](const auto& entry) { return entry.second == *uri; });
}

// Appends the character of a reference body ("amp", "#38", "#x26"); false when malformed.
bool append_reference(std::string& out, std::string_view body) {
  if (body == "lt") return out.push_back('<'), true;
  if (body == "gt") return out.push_back('>'), true;
  if (body == "amp") return out.push_back('&'), true;
  if (body == "quot") return out.push_back('"'), true;
  if (body == "apos") return out.push_back('\''), true;
  if (body.size() < 2 || body[0] != '#') return false;
  std::string_view digits = body.substr(1);
  int base = 10;
  if (digits.front() == 'x') {
    digits.remove_prefix(1);
    base = 16;
  }
  if (digits.empty()) return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  // The characters XML allows; a reference to anything else is malformed.
  const bool allowed = value == 0x9 || value == 0xA || value == 0xD ||
                       (value >= 0x20 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) ||
                       (value >= 0x10000 && value <= 0x10FFFF);
  if (!allowed) return false;
  util::append_utf8(out, static_cast<char32_t>(value));
  return true;
}

// Resolves the references of a text that carries no markup.
std::optional<std::string> resolve_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    if (!append_reference(out, text.substr(i + 1, semi - i - 1))) return std::nullopt;
    i = semi;
  }
  return out;
}

class IndexBuilder {
 public:
  explicit IndexBuilder(std::string text) { index_.text = std::move(text); }

  std::optional<XmlIndex> run() {
    // The encoding is fixed to UTF-8 whatever the declaration says: the text has already
    // been checked as UTF-8, and byte positions must be positions in these bytes.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return std::nullopt;
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &IndexBuilder::on_start, &IndexBuilder::on_end);
    XML_SetCharacterDataHandler(parser, &IndexBuilder::on_text);
    XML_SetCommentHandler(parser, &IndexBuilder::on_comment);
    XML_SetProcessingInstructionHandler(parser, &IndexBuilder::on_instruction);
    XML_SetXmlDeclHandler(parser, &IndexBuilder::on_declaration);
    XML_SetStartCdataSectionHandler(parser, &IndexBuilder::on_cdata);
    XML_SetStartDoctypeDeclHandler(parser, &IndexBuilder::on_doctype);
    const auto status =
        XML_Parse(parser, index_.text.data(), static_cast<int>(index_.text.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK || failed_ || !open_.empty()) return std::nullopt;
    return std::move(index_);
  }

 private:
  struct Open {
    std::size_t element;
    std::size_t declarations;
    bool self_closing;
  };

  void fail() {
    if (!failed_) XML_StopParser(parser_, XML_FALSE);
    failed_ = true;
  }

  bool count_event(bool text) {
    if (text && last_was_text_) return true;
    last_was_text_ = text;
    if (++events_ > kMaxXmlEvents) {
      fail();
      return false;
    }
    return true;
  }

  std::size_t intern(std::string_view uri) {
    const auto it = namespace_ids_.find(std::string(uri));
    if (it != namespace_ids_.end()) return it->second;
    index_.namespaces.emplace_back(uri);
    namespace_ids_.emplace(std::string(uri), index_.namespaces.size() - 1);
    return index_.namespaces.size() - 1;
  }

  // nullopt: unknown prefix; inner nullopt: no namespace.
  std::optional<std::optional<std::string_view>> resolve(std::string_view prefix,
                                                         bool is_element) const {
    if (prefix == "xml") return std::optional<std::string_view>(kXmlNamespace);
    // The default namespace applies to elements only; an unprefixed attribute has none.
    if (prefix.empty() && !is_element) return std::optional<std::string_view>();
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first != prefix) continue;
      if (it->second.empty()) return std::optional<std::string_view>();
      return std::optional<std::string_view>(it->second);
    }
    if (prefix.empty() || !is_element) return std::optional<std::string_view>();
    return std::nullopt;
  }

  void start(const char* name) {
    if (failed_ || !count_event(false)) return;
    last_was_text_ = false;
    const auto pos = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
    const std::string_view text = index_.text;
    const std::size_t name_len = std::strlen(name);
    if (pos + count > text.size() || count < name_len + 2 || text[pos] != '<' ||
        text.substr(pos + 1, name_len) != name) {
      return fail();
    }
    const std::size_t tag_end = pos + count;
    const bool self_closing = text.substr(tag_end - 2, 2) == "/>";
    const std::size_t body_end = tag_end - (self_closing ? 2 : 1);
    if (!self_closing && open_levels_ >= kMaxXmlDepth) return fail();

    // Attributes from the raw text: expat has already checked the tag's syntax, this
    // pass records where every piece sits.
    struct Raw {
      std::string_view name;
      ByteRange name_range, value, span;
      char quote;
    };
    std::vector<Raw> raws;
    std::size_t cursor = pos + 1 + name_len;
    while (true) {
      const std::size_t ws = cursor;
      while (cursor < body_end && is_xml_space(text[cursor])) ++cursor;
      if (cursor >= body_end) break;
      if (cursor == ws) return fail();
      const std::size_t name_start = cursor;
      while (cursor < body_end && text[cursor] != '=' && !is_xml_space(text[cursor])) ++cursor;
      const std::size_t name_stop = cursor;
      while (cursor < body_end && is_xml_space(text[cursor])) ++cursor;
      if (cursor >= body_end || text[cursor] != '=' || name_stop == name_start) return fail();
      ++cursor;
      while (cursor < body_end && is_xml_space(text[cursor])) ++cursor;
      if (cursor >= body_end || (text[cursor] != '"' && text[cursor] != '\'')) return fail();
      const char quote = text[cursor];
      const std::size_t value_start = ++cursor;
      const std::size_t close = text.find(quote, value_start);
      if (close == std::string_view::npos || close >= body_end) return fail();
      cursor = close + 1;
      raws.push_back({text.substr(name_start, name_stop - name_start),
                      {name_start, name_stop},
                      {value_start, close},
                      {ws, cursor},
                      quote});
      if (raws.size() > kMaxAttributesPerElement) return fail();
    }
    total_attributes_ += raws.size();
    if (total_attributes_ > kMaxAttributesTotal) return fail();
    for (std::size_t i = 0; i < raws.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (raws[i].name == raws[j].name) return fail();
      }
    }

    // Declarations of this element first: its own names resolve against them.
    std::size_t declared = 0;
    for (const Raw& raw : raws) {
      if (raw.name != "xmlns" && !raw.name.starts_with("xmlns:")) continue;
      const std::string_view prefix = raw.name == "xmlns" ? std::string_view() : raw.name.substr(6);
      auto uri = decode_xml_attribute_text(index_.slice(raw.value));
      if (!uri || uri->size() > kMaxNamespaceValueBytes) return fail();
      if (raw.name != "xmlns" &&
          (prefix.empty() || uri->empty() || prefix.find(':') != std::string_view::npos)) {
        return fail();
      }
      if (prefix == "xmlns" || (prefix == "xml") != (*uri == kXmlNamespace)) return fail();
      ++declarations_;
      declaration_bytes_ += uri->size();
      if (declarations_ > kMaxNamespaceDeclarations ||
          declaration_bytes_ > kMaxNamespaceValueBytesTotal)
        return fail();
      scope_.emplace_back(std::string(prefix), std::move(*uri));
      ++declared;
    }
    if (scope_.size() > kMaxNamespacesInScope) return fail();

    const std::string_view qname(name, name_len);
    const auto colon = qname.find(':');
    const std::string_view prefix =
        colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    const std::string_view local =
        colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if ((colon != std::string_view::npos && prefix.empty()) || local.empty() ||
        local.find(':') != std::string_view::npos) {
      return fail();
    }
    const auto uri = resolve(prefix, true);
    if (!uri || (colon != std::string_view::npos && !*uri)) return fail();
    if (!name_is_conventional(prefix, *uri)) index_.conventional_prefixes = false;

    const std::size_t element = index_.elements.size();
    XmlElement e;
    if (*uri) e.ns = intern(**uri);
    if (!open_.empty()) e.parent = open_.back().element;
    e.qualified_name = {pos + 1, pos + 1 + name_len};
    e.local_name = {pos + 1 + (colon == std::string_view::npos ? 0 : colon + 1),
                    pos + 1 + name_len};
    e.start_tag = {pos, tag_end};
    e.attributes_begin = index_.attributes.size();
    e.insertion_point = raws.empty() ? pos + 1 + name_len : raws.back().span.end;

    for (const Raw& raw : raws) {
      XmlAttribute a;
      a.owner = element;
      a.value = raw.value;
      a.span = raw.span;
      a.quote = raw.quote;
      if (raw.name == "xmlns" || raw.name.starts_with("xmlns:")) {
        a.namespace_declaration = true;
        a.local_name = raw.name_range;
      } else {
        const auto c = raw.name.find(':');
        const std::string_view p =
            c == std::string_view::npos ? std::string_view() : raw.name.substr(0, c);
        const std::string_view l = c == std::string_view::npos ? raw.name : raw.name.substr(c + 1);
        if ((c != std::string_view::npos && p.empty()) || l.empty() ||
            l.find(':') != std::string_view::npos) {
          return fail();
        }
        const auto attr_uri = resolve(p, false);
        if (c != std::string_view::npos && (!attr_uri || !*attr_uri)) return fail();
        if (c != std::string_view::npos && p != "xml") {
          // An attribute prefix needs a declaration; the default namespace never applies.
          const bool declared_prefix = std::any_of(scope_.begin(), scope_.end(),
                                                   [&](const auto& d) { return d.first == p; });
          if (!declared_prefix) return fail();
        }
        if (attr_uri && *attr_uri) a.ns = intern(**attr_uri);
        if (!name_is_conventional(p, attr_uri ? *attr_uri : std::nullopt))
          index_.conventional_prefixes = false;
        a.local_name = {raw.name_range.begin + (c == std::string_view::npos ? 0 : c + 1),
                        raw.name_range.end};
      }
      // Two names that resolve to the same namespace and local name are one attribute.
      for (std::size_t k = e.attributes_begin; k < index_.attributes.size(); ++k) {
        const XmlAttribute& other = index_.attributes[k];
        if (!other.namespace_declaration && !a.namespace_declaration && other.ns == a.ns &&
            index_.slice(other.local_name) == index_.slice(a.local_name)) {
          return fail();
        }
      }
      index_.attributes.push_back(a);
    }
    e.attributes_end = index_.attributes.size();

    // Sibling chain: top-level elements are chained like the children of one parent.
    std::optional<std::size_t>& last = e.parent ? last_child_[*e.parent] : last_top_level_;
    if (last) {
      index_.elements[*last].next_sibling = element;
    } else if (e.parent) {
      index_.elements[*e.parent].first_child = element;
    }
    last = element;
    index_.elements.push_back(e);
    last_child_.emplace_back();
    open_.push_back({element, declared, self_closing});
    if (!self_closing) ++open_levels_;
  }

  void end() {
    if (failed_) return;
    if (open_.empty()) return fail();
    const Open top = open_.back();
    open_.pop_back();
    scope_.resize(scope_.size() - top.declarations);
    XmlElement& e = index_.elements[top.element];
    if (top.self_closing) {
      e.subtree_end = top.element + 1;
      return;
    }
    if (!count_event(false)) return;
    --open_levels_;
    const auto pos = static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_));
    const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
    e.end_tag = ByteRange{pos, pos + count};
    e.subtree_end = index_.elements.size();
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<IndexBuilder*>(self)->start(name);
  }
  static void XMLCALL on_end(void* self, const XML_Char*) {
    static_cast<IndexBuilder*>(self)->end();
  }
  static void XMLCALL on_text(void* self, const XML_Char*, int) {
    static_cast<IndexBuilder*>(self)->count_event(true);
  }
  static void XMLCALL on_comment(void* self, const XML_Char*) {
    static_cast<IndexBuilder*>(self)->count_event(false);
  }
  static void XMLCALL on_instruction(void* self, const XML_Char*, const XML_Char*) {
    static_cast<IndexBuilder*>(self)->count_event(false);
  }
  static void XMLCALL on_declaration(void* self, const XML_Char*, const XML_Char*, int) {
    static_cast<IndexBuilder*>(self)->count_event(false);
  }
  static void XMLCALL on_cdata(void* self) { static_cast<IndexBuilder*>(self)->count_event(false); }
  // A document type declaration can define entities that expand without bound: refused.
  static void XMLCALL on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*,
                                 int) {
    static_cast<IndexBuilder*>(self)->fail();
  }

  XmlIndex index_;
  XML_Parser parser_ = nullptr;
  bool failed_ = false;
  bool last_was_text_ = false;
  std::size_t events_ = 0;
  std::size_t total_attributes_ = 0;
  std::size_t declarations_ = 0;
  std::size_t declaration_bytes_ = 0;
  std::size_t open_levels_ = 0;
  std::vector<Open> open_;
  std::vector<std::pair<std::string, std::string>> scope_;
  std::vector<std::optional<std::size_t>> last_child_;
  std::optional<std::size_t> last_top_level_;
  std::unordered_map<std::string, std::size_t> namespace_ids_;
};

}  // namespace

std::string_view XmlIndex::element_markup(std::size_t element) const {
  const XmlElement& e = elements[element];
  return slice({e.start_tag.begin, e.end_tag ? e.end_tag->end : e.start_tag.end});
}

std::optional<std::string_view> XmlIndex::namespace_of(std::size_t element) const {
  const auto& ns = elements[element].ns;
  if (!ns) return std::nullopt;
  return std::string_view(namespaces[*ns]);
}

std::optional<std::string_view> XmlIndex::attribute_namespace(std::size_t attribute) const {
  const auto& ns = attributes[attribute].ns;
  if (!ns) return std::nullopt;
  return std::string_view(namespaces[*ns]);
}

std::vector<std::size_t> XmlIndex::children(std::size_t element) const {
  std::vector<std::size_t> out;
  for (auto child = elements[element].first_child; child; child = elements[*child].next_sibling)
    out.push_back(*child);
  return out;
}

bool XmlIndex::is_ancestor(std::size_t ancestor, std::size_t element) const {
  return ancestor < element && element < elements[ancestor].subtree_end;
}

std::optional<XmlIndex> parse_xml_index(std::string text) {
  return IndexBuilder(std::move(text)).run();
}

std::optional<std::string> decode_xml_attribute_text(std::string_view raw) {
  std::string normalised;
  normalised.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      normalised.push_back(' ');
    } else if (c == '\t' || c == '\n') {
      normalised.push_back(' ');
    } else {
      normalised.push_back(c);
    }
  }
  return resolve_references(normalised);
}

bool element_is(const XmlIndex& index, std::size_t element, std::string_view ns,
                std::string_view local) {
  const auto uri = index.namespace_of(element);
  return uri && *uri == ns && index.local_name(element) == local;
}

std::optional<std::size_t> find_attribute(const XmlIndex& index, std::size_t element,
                                          std::optional<std::string_view> ns,
                                          std::string_view local) {
  const XmlElement& e = index.elements[element];
  for (std::size_t a = e.attributes_begin; a < e.attributes_end; ++a) {
    if (index.attributes[a].namespace_declaration || index.attribute_local_name(a) != local)
      continue;
    if (index.attribute_namespace(a) == ns) return a;
  }
  return std::nullopt;
}

std::optional<std::string> attribute_value(const XmlIndex& index, std::size_t attribute) {
  return decode_xml_attribute_text(index.raw_value(attribute));
}

AttributeLookup attribute_value_of(const XmlIndex& index, std::size_t element,
                                   std::optional<std::string_view> ns, std::string_view local) {
  const auto a = find_attribute(index, element, ns, local);
  if (!a) return {};
  return {true, attribute_value(index, *a)};
}

std::optional<std::optional<std::string>> namespace_prefix_in_scope(const XmlIndex& index,
                                                                    std::size_t element,
                                                                    std::string_view ns) {
  std::vector<std::string_view> hidden;
  for (std::optional<std::size_t> e = element; e; e = index.elements[*e].parent) {
    const XmlElement& el = index.elements[*e];
    for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
      if (!index.attributes[a].namespace_declaration) continue;
      const std::string_view written = index.attribute_local_name(a);
      if (!written.starts_with("xmlns:")) continue;
      const std::string_view prefix = written.substr(6);
      if (std::find(hidden.begin(), hidden.end(), prefix) != hidden.end()) continue;
      hidden.push_back(prefix);
      const auto value = attribute_value(index, a);
      if (!value) return std::nullopt;
      if (*value == ns) return std::optional<std::string>(std::string(prefix));
    }
  }
  return std::optional<std::string>();
}

bool ancestor_has_attribute(const XmlIndex& index, std::size_t element,
                            std::string_view written_name) {
  for (std::optional<std::size_t> e = element; e; e = index.elements[*e].parent) {
    const XmlElement& el = index.elements[*e];
    for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
      if (index.attributes[a].namespace_declaration &&
          index.attribute_local_name(a) == written_name)
        return true;
    }
  }
  return false;
}

bool ancestor_in_set(const XmlIndex& index, std::size_t element,
                     const std::set<std::size_t>& elements) {
  if (elements.empty()) return false;
  for (std::optional<std::size_t> e = element; e; e = index.elements[*e].parent) {
    if (elements.contains(*e)) return true;
  }
  return false;
}

std::optional<std::string> element_text(const XmlIndex& index, std::size_t element) {
  const XmlElement& e = index.elements[element];
  if (!e.end_tag) return std::string();
  const std::string_view content = index.slice({e.start_tag.end, e.end_tag->begin});
  std::string out;
  const auto append_text = [&](std::string_view piece, bool resolve) -> bool {
    std::string normalised;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      if (piece[i] == '\r') {
        if (i + 1 < piece.size() && piece[i + 1] == '\n') ++i;
        normalised.push_back('\n');
      } else {
        normalised.push_back(piece[i]);
      }
    }
    if (!resolve) {
      out += normalised;
      return true;
    }
    auto resolved = resolve_references(normalised);
    if (!resolved) return false;
    out += *resolved;
    return true;
  };
  std::size_t i = 0;
  while (i < content.size()) {
    if (content[i] != '<') {
      const std::size_t next = std::min(content.find('<', i), content.size());
      if (!append_text(content.substr(i, next - i), true)) return std::nullopt;
      i = next;
      continue;
    }
    const std::string_view rest = content.substr(i);
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t close = content.find("]]>", i + 9);
      if (close == std::string_view::npos) return std::nullopt;
      append_text(content.substr(i + 9, close - i - 9), false);
      i = close + 3;
    } else if (rest.starts_with("<!--")) {
      const std::size_t close = content.find("-->", i + 4);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 3;
    } else if (rest.starts_with("<?")) {
      const std::size_t close = content.find("?>", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 2;
    } else {
      // A tag: skip to its ">", stepping over quoted attribute values that may hold one.
      char quote = 0;
      std::size_t j = i + 1;
      for (; j < content.size(); ++j) {
        if (quote) {
          if (content[j] == quote) quote = 0;
        } else if (content[j] == '"' || content[j] == '\'') {
          quote = content[j];
        } else if (content[j] == '>') {
          break;
        }
      }
      if (j >= content.size()) return std::nullopt;
      i = j + 1;
    }
  }
  return out;
}

std::optional<std::size_t> first_child_named(const XmlIndex& index, std::size_t element,
                                             std::string_view ns, std::string_view local) {
  for (auto child = index.elements[element].first_child; child;
       child = index.elements[*child].next_sibling) {
    if (element_is(index, *child, ns, local)) return child;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_picture_properties(const XmlIndex& index, std::size_t element) {
  return first_child_named(index, element,
                           "http://schemas.openxmlformats.org/drawingml/2006/picture", "cNvPr");
}

std::optional<std::size_t> document_element(const XmlIndex& index) {
  for (std::size_t e = 0; e < index.elements.size(); ++e) {
    if (!index.elements[e].parent) return e;
  }
  return std::nullopt;
}

}  // namespace keldrin::templates
