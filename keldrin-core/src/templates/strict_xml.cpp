#include "keldrin/core/templates/strict_xml.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "keldrin/core/util/unicode.hpp"

namespace keldrin::templates {

namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";

// Decodes one UTF-8 sequence at `pos`; nullopt on a malformed, overlong or surrogate form.
std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  pos += length;
  return value;
}

bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_name_start(char32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_ncname(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const auto c = decode_at(text, pos);
    if (!c || *c == ':' || !(first ? is_name_start(*c) : is_name_char(*c))) return false;
    first = false;
  }
  return true;
}

bool is_plain_name(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    const auto c = decode_at(text, pos);
    if (!c || !(first ? is_name_start(*c) : is_name_char(*c))) return false;
    first = false;
  }
  return true;
}

struct QName {
  std::string_view prefix;
  std::string_view local;
};

std::optional<QName> split_qname(std::string_view name) {
  const auto colon = name.find(':');
  if (colon == std::string_view::npos) {
    if (!is_ncname(name)) return std::nullopt;
    return QName{{}, name};
  }
  const auto prefix = name.substr(0, colon);
  const auto local = name.substr(colon + 1);
  if (!is_ncname(prefix) || !is_ncname(local)) return std::nullopt;
  return QName{prefix, local};
}

// The reference body between '&' and ';': a predefined entity or a character reference to
// an XML character. Appends what it stands for.
bool resolve_reference(std::string_view body, std::string& out) {
  if (body == "lt") return out.push_back('<'), true;
  if (body == "gt") return out.push_back('>'), true;
  if (body == "amp") return out.push_back('&'), true;
  if (body == "apos") return out.push_back('\''), true;
  if (body == "quot") return out.push_back('"'), true;
  if (body.size() < 2 || body[0] != '#') return false;
  const bool hex = body[1] == 'x';
  const auto digits = body.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t value = 0;
  for (const char d : digits) {
    std::uint32_t v = 0;
    if (d >= '0' && d <= '9') {
      v = static_cast<std::uint32_t>(d - '0');
    } else if (hex && d >= 'a' && d <= 'f') {
      v = static_cast<std::uint32_t>(d - 'a' + 10);
    } else if (hex && d >= 'A' && d <= 'F') {
      v = static_cast<std::uint32_t>(d - 'A' + 10);
    } else {
      return false;
    }
    value = value * (hex ? 16u : 10u) + v;
    if (value > 0x10FFFF) return false;
  }
  if (!is_xml_char(value)) return false;
  util::append_utf8(out, value);
  return true;
}

// Attribute value normalisation: tab, line feed and carriage return become spaces and the
// references are resolved; nullopt on a bad reference or a non-XML character.
std::optional<std::string> normalize_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '&') {
      const auto end = raw.find(';', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      if (!resolve_reference(raw.substr(i + 1, end - i - 1), out)) return std::nullopt;
      i = end;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  if (!is_xml_text(out)) return std::nullopt;
  return out;
}

constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWp =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kAStrict = "http://purl.oclc.org/ooxml/drawingml/main";
constexpr std::string_view kPic = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr std::string_view kR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kPStrict = "http://purl.oclc.org/ooxml/presentationml/main";
constexpr std::string_view kVt =
    "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes";
constexpr std::string_view kVtStrict = "http://purl.oclc.org/ooxml/officeDocument/docPropsVTypes";
constexpr std::string_view kM = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr std::string_view kMStrict = "http://purl.oclc.org/ooxml/officeDocument/math";
constexpr std::string_view kExtended =
    "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
constexpr std::string_view kExtendedStrict =
    "http://purl.oclc.org/ooxml/officeDocument/extendedProperties";

struct PrefixBinding {
  std::string_view prefix;
  std::string_view transitional;
  std::string_view strict;
};

constexpr PrefixBinding kWordTable[] = {
    {"xml", kXmlNs, kXmlNs}, {"w", kW, kW},       {"wp", kWp, kWp},
    {"a", kA, kA},           {"pic", kPic, kPic}, {"r", kR, kR},
};

constexpr PrefixBinding kOfficeTable[] = {
    {"xml", kXmlNs, kXmlNs},
    {"a16", "http://schemas.microsoft.com/office/drawing/2014/main",
     "http://schemas.microsoft.com/office/drawing/2014/main"},
    {"dc", "http://purl.org/dc/elements/1.1/", "http://purl.org/dc/elements/1.1/"},
    {"cp", "http://schemas.openxmlformats.org/package/2006/metadata/core-properties",
     "http://schemas.openxmlformats.org/package/2006/metadata/core-properties"},
    {"vt", kVt, kVtStrict},
    {"a", kA, kAStrict},
    {"m", kM, kMStrict},
    {"p", kP, kPStrict},
    {"r", kR, kRStrict},
};

// The standard namespace of a prefix, or nullopt when it has none.
std::optional<std::string_view> office_namespace_of(std::string_view prefix, NamespaceForm form) {
  for (const auto& b : kOfficeTable)
    if (b.prefix == prefix) return form == NamespaceForm::strict ? b.strict : b.transitional;
  return std::nullopt;
}

// The standard prefix of a namespace (either form), or nullopt when it has none.
std::optional<std::string_view> office_prefix_of(std::string_view ns) {
  if (ns == kExtended || ns == kExtendedStrict) return std::string_view();
  for (const auto& b : kOfficeTable)
    if (b.transitional == ns || b.strict == ns) return b.prefix;
  return std::nullopt;
}

bool word_rule(std::string_view prefix, std::string_view ns) {
  for (const auto& b : kWordTable) {
    if (b.prefix == prefix && b.transitional != ns) return false;
    if (b.transitional == ns && b.prefix != prefix) return false;
  }
  return true;
}

bool office_rule(std::string_view qname, std::string_view prefix, std::string_view ns,
                 NamespaceForm form) {
  if (qname == "Company" || qname == "Manager" || qname == "HyperlinkBase") {
    if (ns != (form == NamespaceForm::strict ? kExtendedStrict : kExtended)) return false;
  }
  if (!prefix.empty())
    if (const auto standard = office_namespace_of(prefix, form); standard && *standard != ns)
      return false;
  if (const auto standard = office_prefix_of(ns); standard && *standard != prefix) return false;
  return true;
}

bool declared_prefix_rule(std::string_view prefix, std::string_view value, NamespaceForm form) {
  if (const auto standard = office_namespace_of(prefix, form); standard && *standard != value)
    return false;
  if (const auto standard = office_prefix_of(value); standard && *standard != prefix) return false;
  return true;
}

class Checker {
 public:
  Checker(std::string_view text, std::string_view root_local, std::string_view root_ns,
          const StrictXmlHandler* handler, PrefixRules rules = PrefixRules::none,
          NamespaceForm form = NamespaceForm::transitional)
      : text_(text),
        root_local_(root_local),
        root_ns_(root_ns),
        handler_(handler),
        rules_(rules),
        form_(form) {}

  bool run() {
    if (!is_xml_text(text_)) return false;
    while (pos_ < text_.size()) {
      if (!count_event()) return false;
      const bool ok = text_[pos_] == '<' ? markup() : character_data();
      if (!ok) return false;
    }
    return root_seen_ && root_closed_ && scopes_.empty();
  }

 private:
  struct Scope {
    std::string qname;
    std::vector<std::pair<std::string, std::string>> bindings;  // prefix ("" default), name
  };

  bool package() const { return handler_ != nullptr; }
  bool inside_root() const { return !scopes_.empty(); }

  bool count_event() {
    ++events_;
    return events_ <= kXmlMaxEvents;
  }

  std::optional<std::string_view> lookup(std::string_view prefix) const {
    if (prefix == "xml") return kXmlNs;
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      for (auto b = scope->bindings.rbegin(); b != scope->bindings.rend(); ++b)
        if (b->first == prefix) return std::string_view(b->second);
    }
    if (prefix.empty()) return std::string_view();
    return std::nullopt;
  }

  bool character_data() {
    const auto end = std::min(text_.find('<', pos_), text_.size());
    const auto run = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (run.find("]]>") != std::string_view::npos) return false;
    for (std::size_t i = 0; i < run.size(); ++i) {
      const char c = run[i];
      if (c == '&') {
        if (package() || !inside_root()) return false;
        const auto semi = run.find(';', i + 1);
        if (semi == std::string_view::npos) return false;
        std::string ignored;
        if (!resolve_reference(run.substr(i + 1, semi - i - 1), ignored)) return false;
        i = semi;
      } else if (!is_space(c) && (package() || !inside_root())) {
        return false;
      }
    }
    return true;
  }

  bool markup() {
    const auto rest = text_.substr(pos_);
    if (rest.starts_with("<?")) return instruction();
    if (rest.starts_with("<!--")) {
      const auto end = text_.find("-->", pos_ + 4);
      if (end == std::string_view::npos) return false;
      const auto body = text_.substr(pos_ + 4, end - pos_ - 4);
      if (body.find("--") != std::string_view::npos || body.ends_with('-')) return false;
      pos_ = end + 3;
      return true;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (package() || !inside_root()) return false;
      const auto end = text_.find("]]>", pos_ + 9);
      if (end == std::string_view::npos) return false;
      pos_ = end + 3;
      return true;
    }
    if (rest.starts_with("<!")) return false;  // document type declarations and the like
    if (rest.starts_with("</")) return end_tag();
    return start_tag();
  }

  bool instruction() {
    const bool first_event = events_ == 1;
    const auto end = text_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return false;
    const auto body = text_.substr(pos_ + 2, end - pos_ - 2);
    pos_ = end + 2;
    if (body.size() > 3 && body.starts_with("xml") && is_space(body[3]))
      return declaration(body, first_event);
    if (!is_plain_name(body)) return false;
    if (body.size() == 3 && (body[0] | 0x20) == 'x' && (body[1] | 0x20) == 'm' &&
        (body[2] | 0x20) == 'l')
      return false;
    return true;
  }

  bool declaration(std::string_view body, bool first_event) {
    if (body.size() > 1024 || !first_event || declaration_seen_) return false;
    std::size_t i = 3;
    const auto skip_space = [&] {
      const auto start = i;
      while (i < body.size() && is_space(body[i])) ++i;
      return i > start;
    };
    const auto pseudo = [&](std::string_view name) -> std::optional<std::string_view> {
      if (body.substr(i, name.size()) != name) return std::nullopt;
      i += name.size();
      skip_space();
      if (i >= body.size() || body[i] != '=') return std::nullopt;
      ++i;
      skip_space();
      if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) return std::nullopt;
      const char quote = body[i++];
      const auto close = body.find(quote, i);
      if (close == std::string_view::npos) return std::nullopt;
      const auto value = body.substr(i, close - i);
      i = close + 1;
      ++attributes_;
      return value;
    };
    skip_space();
    const auto version = pseudo("version");
    if (!version || *version != "1.0") return false;
    auto mark = i;
    if (skip_space() && body.substr(i).starts_with("encoding")) {
      const auto encoding = pseudo("encoding");
      if (!encoding || encoding->size() != 5) return false;
      const std::string_view want = "utf-8";
      for (std::size_t k = 0; k < 5; ++k) {
        const char c = (*encoding)[k];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (lower != want[k]) return false;
      }
      mark = i;
    } else {
      i = mark;
    }
    if (skip_space() && body.substr(i).starts_with("standalone")) {
      const auto standalone = pseudo("standalone");
      if (!standalone || (*standalone != "yes" && *standalone != "no")) return false;
    } else {
      i = mark;
    }
    skip_space();
    if (i != body.size() || attributes_ > kXmlMaxAttributes) return false;
    declaration_seen_ = true;
    return true;
  }

  bool end_tag() {
    std::size_t i = pos_ + 2;
    while (i < text_.size() && text_[i] != '>' && !is_space(text_[i])) ++i;
    const auto name = text_.substr(pos_ + 2, i - pos_ - 2);
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i >= text_.size() || text_[i] != '>') return false;
    pos_ = i + 1;
    if (scopes_.empty() || scopes_.back().qname != name) return false;
    in_scope_ -= scopes_.back().bindings.size();
    scopes_.pop_back();
    if (scopes_.empty()) root_closed_ = true;
    return true;
  }

  // The end of the tag that starts at pos_, honouring quoted values; npos when unterminated.
  std::size_t tag_end(bool& empty) const {
    char quote = 0;
    for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote) {
        if (c == quote)
          quote = 0;
        else if (c == '<')
          return std::string_view::npos;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return std::string_view::npos;
      } else if (c == '>') {
        empty = text_[i - 1] == '/';
        return i;
      }
    }
    return std::string_view::npos;
  }

  bool start_tag() {
    bool empty = false;
    const auto end = tag_end(empty);
    if (end == std::string_view::npos) return false;
    const auto inner = text_.substr(pos_ + 1, end - pos_ - 1 - (empty ? 1 : 0));
    pos_ = end + 1;
    std::size_t i = 0;
    while (i < inner.size() && !is_space(inner[i])) ++i;
    const auto qname_text = inner.substr(0, i);
    const auto qname = split_qname(qname_text);
    if (!qname || qname_text.starts_with("xmlns:") || qname->prefix == "xmlns") return false;

    // Attributes, with the declarations split off first so that the element's own
    // declarations bind its name and its attributes.
    std::vector<std::pair<std::string, std::string>> attributes;
    Scope scope{std::string(qname_text), {}};
    while (i < inner.size()) {
      const auto before = i;
      while (i < inner.size() && is_space(inner[i])) ++i;
      if (i == inner.size()) break;
      if (i == before) return false;
      const auto name_start = i;
      while (i < inner.size() && inner[i] != '=' && !is_space(inner[i])) ++i;
      const auto name = inner.substr(name_start, i - name_start);
      if (!split_qname(name)) return false;
      while (i < inner.size() && is_space(inner[i])) ++i;
      if (i >= inner.size() || inner[i] != '=') return false;
      ++i;
      while (i < inner.size() && is_space(inner[i])) ++i;
      if (i >= inner.size() || (inner[i] != '"' && inner[i] != '\'')) return false;
      const char quote = inner[i++];
      const auto close = inner.find(quote, i);
      if (close == std::string_view::npos) return false;
      const auto raw = inner.substr(i, close - i);
      i = close + 1;
      if (attributes.size() + scope.bindings.size() >= kXmlMaxElementAttributes) return false;
      if (++attributes_ > kXmlMaxAttributes) return false;
      const bool is_declaration = name == "xmlns" || name.starts_with("xmlns:");
      if (is_declaration && raw.size() > kXmlMaxDeclarationValue) return false;
      auto value = normalize_value(raw);
      if (!value) return false;
      if (is_declaration) {
        if (!declare(name, *value, scope)) return false;
      } else {
        attributes.emplace_back(std::string(name), std::move(*value));
      }
    }
    if (in_scope_ + scope.bindings.size() > kXmlMaxInScopeDeclarations) return false;
    in_scope_ += scope.bindings.size();
    scopes_.push_back(std::move(scope));
    const bool ok = element(*qname, attributes, empty);
    if (empty) {
      in_scope_ -= scopes_.back().bindings.size();
      scopes_.pop_back();
    }
    return ok;
  }

  bool declare(std::string_view name, const std::string& value, Scope& scope) {
    const auto prefix = name == "xmlns" ? std::string_view() : name.substr(6);
    if (prefix.empty()) {
      if (value == kXmlNs || value == kXmlnsNs) return false;
    } else if (prefix == "xml") {
      if (value != kXmlNs) return false;
    } else if (prefix == "xmlns") {
      return false;
    } else if (value.empty() || value == kXmlNs || value == kXmlnsNs) {
      return false;
    }
    if (value.size() > kXmlMaxDeclarationValue) return false;
    if ((rules_ == PrefixRules::slide || rules_ == PrefixRules::office) &&
        !declared_prefix_rule(prefix, value, form_))
      return false;
    if (++declarations_ > kXmlMaxDeclarations) return false;
    declaration_bytes_ += value.size();
    if (declaration_bytes_ > kXmlMaxDeclarationBytes) return false;
    for (const auto& binding : scope.bindings)
      if (binding.first == prefix) return false;
    scope.bindings.emplace_back(std::string(prefix), value);
    return true;
  }

  bool prefix_rule(std::string_view qname, std::string_view prefix, std::string_view ns) {
    if (rules_ == PrefixRules::none) return true;
    namespace_bytes_ += ns.size();
    if (namespace_bytes_ > kXmlMaxNamespaceBytes) return false;
    return rules_ == PrefixRules::word ? word_rule(prefix, ns)
                                       : office_rule(qname, prefix, ns, form_);
  }

  // A slide part's root declares the p, a and r namespaces of the package's form.
  bool slide_root_declarations() const {
    const bool strict = form_ == NamespaceForm::strict;
    const std::pair<std::string_view, std::string_view> wanted[] = {{"p", strict ? kPStrict : kP},
                                                                    {"a", strict ? kAStrict : kA},
                                                                    {"r", strict ? kRStrict : kR}};
    for (const auto& want : wanted) {
      const auto& bindings = scopes_.front().bindings;
      const auto it = std::find_if(bindings.begin(), bindings.end(),
                                   [&](const auto& b) { return b.first == want.first; });
      if (it == bindings.end() || it->second != want.second) return false;
    }
    return true;
  }

  bool element(const QName& qname, const std::vector<std::pair<std::string, std::string>>& attrs,
               bool empty) {
    const auto ns = lookup(qname.prefix);
    if (!ns) return false;
    if (!prefix_rule(scopes_.back().qname, qname.prefix, *ns)) return false;
    std::set<std::pair<std::string, std::string>> expanded;
    std::set<std::string_view> qualified;
    for (const auto& attribute : attrs) {
      const auto name = *split_qname(attribute.first);
      std::string attribute_ns;
      if (!name.prefix.empty()) {
        const auto bound = lookup(name.prefix);
        if (!bound || bound->empty()) return false;
        namespace_bytes_ += bound->size();
        if (namespace_bytes_ > kXmlMaxNamespaceBytes) return false;
        attribute_ns = *bound;
      }
      if (!prefix_rule(attribute.first, name.prefix, attribute_ns)) return false;
      if (!qualified.insert(attribute.first).second) return false;
      if (!expanded.emplace(std::move(attribute_ns), std::string(name.local)).second) return false;
    }
    const std::size_t depth = scopes_.size() - 1;
    if (depth == 0) {
      if (root_seen_ || qname.local != root_local_ || *ns != root_ns_) return false;
      if (rules_ == PrefixRules::slide && !slide_root_declarations()) return false;
      root_seen_ = true;
      if (empty) root_closed_ = true;
    }
    if (!empty && scopes_.size() > kXmlMaxDepth) return false;
    if (handler_) {
      const StrictXmlElement view{*ns, qname.local, depth, &attrs};
      if (!(*handler_)(view)) return false;
    }
    return true;
  }

  std::string_view text_;
  std::string_view root_local_;
  std::string_view root_ns_;
  const StrictXmlHandler* handler_;
  PrefixRules rules_;
  NamespaceForm form_;
  std::size_t pos_ = 0;
  std::size_t events_ = 0;
  std::size_t attributes_ = 0;
  std::size_t declarations_ = 0;
  std::size_t declaration_bytes_ = 0;
  std::size_t namespace_bytes_ = 0;
  std::size_t in_scope_ = 0;
  std::vector<Scope> scopes_;
  bool root_seen_ = false;
  bool root_closed_ = false;
  bool declaration_seen_ = false;
};

}  // namespace

const std::string* StrictXmlElement::attribute(std::string_view qualified_name) const {
  if (!attributes) return nullptr;
  for (const auto& [name, value] : *attributes)
    if (name == qualified_name) return &value;
  return nullptr;
}

bool is_xml_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = decode_at(text, pos);
    if (!c || !is_xml_char(*c)) return false;
  }
  return true;
}

bool check_xml_part(std::string_view text, std::string_view root_local, std::string_view root_ns,
                    PrefixRules rules, NamespaceForm form) {
  return Checker(text, root_local, root_ns, nullptr, rules, form).run();
}

bool check_xml_package_part(std::string_view text, std::string_view root_local,
                            std::string_view root_ns, const StrictXmlHandler& handler) {
  return Checker(text, root_local, root_ns, &handler).run();
}

}  // namespace keldrin::templates
