#include "keldrin/core/import/svg_object.hpp"

#include <expat.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::import {
namespace {

[[noreturn]] void refuse(std::string message) { throw AppError::validation(std::move(message)); }
[[noreturn]] void unreadable() { refuse("this file is not a readable SVG image"); }

// ---------------------------------------------------------------- XML tree (expat)

struct Node {
  std::string name;                                             // local name
  std::vector<std::pair<std::string, std::string>> attributes;  // local names
  std::string text;                                             // kept for <style> only
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  const std::string* attribute(std::string_view key) const {
    for (const auto& [k, v] : attributes)
      if (k == key) return &v;
    return nullptr;
  }
};

// Elements one file may hold; the limits on shapes refuse far less than this anyway.
constexpr std::size_t kMaxElements = 200'000;

struct ParseState {
  std::unique_ptr<Node> root;
  Node* current = nullptr;
  int depth = 0;
  std::size_t elements = 0;
  bool failed = false;
  XML_Parser parser = nullptr;
};

std::string local_name(const char* qualified) {
  const char* sep = std::strrchr(qualified, '\x01');
  return sep != nullptr ? std::string(sep + 1) : std::string(qualified);
}

void stop(ParseState& s) {
  s.failed = true;
  XML_StopParser(s.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& s = *static_cast<ParseState*>(data);
  if (s.failed) return;
  if (++s.depth > kSvgMaxDepth || ++s.elements > kMaxElements) return stop(s);
  auto node = std::make_unique<Node>();
  node->name = local_name(name);
  for (int i = 0; attrs[i] != nullptr; i += 2)
    node->attributes.emplace_back(local_name(attrs[i]), attrs[i + 1]);
  Node* raw = node.get();
  if (s.current == nullptr) {
    if (s.root) return stop(s);
    s.root = std::move(node);
  } else {
    raw->parent = s.current;
    s.current->children.push_back(std::move(node));
  }
  s.current = raw;
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& s = *static_cast<ParseState*>(data);
  if (s.failed || s.current == nullptr) return;
  --s.depth;
  s.current = s.current->parent;
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& s = *static_cast<ParseState*>(data);
  if (s.failed || s.current == nullptr || s.current->name != "style") return;
  if (s.current->text.size() + static_cast<std::size_t>(length) > 1'000'000) return stop(s);
  s.current->text.append(text, static_cast<std::size_t>(length));
}

// Any entity declaration refuses the file: nothing is expanded, so no entity can grow the
// document or pull in another file.
void XMLCALL on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  stop(*static_cast<ParseState*>(data));
}

std::unique_ptr<Node> parse_xml(std::span<const std::uint8_t> bytes) {
  ParseState state;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", '\x01'), XML_ParserFree);
  if (!parser) unreadable();
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) unreadable();
  const auto rc = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes.data()),
                            static_cast<int>(bytes.size()), XML_TRUE);
  if (rc != XML_STATUS_OK || state.failed || !state.root) unreadable();
  return std::move(state.root);
}

// ---------------------------------------------------------------- numbers

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Scans one number at `i` by the grammar of the size check; answers its end or i.
std::size_t scan_number(std::string_view t, std::size_t i) {
  std::size_t j = i;
  if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
  const std::size_t digits_start = j;
  while (j < t.size() && is_digit(t[j])) ++j;
  bool any = j > digits_start;
  if (j < t.size() && t[j] == '.' && j + 1 < t.size() && is_digit(t[j + 1])) {
    ++j;
    while (j < t.size() && is_digit(t[j])) ++j;
    any = true;
  }
  if (!any) return i;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k < t.size() && is_digit(t[k])) {
      while (k < t.size() && is_digit(t[k])) ++k;
      j = k;
    }
  }
  return j;
}

std::optional<double> to_double(std::string_view t) {
  std::string s(t);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_ref_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

}  // namespace

bool svg_numbers_too_large(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '#') {
      ++i;
      while (i < t.size() && is_ref_char(t[i])) ++i;
      continue;
    }
    const bool starts =
        is_digit(c) || (c == '.' && i + 1 < t.size() && is_digit(t[i + 1])) ||
        ((c == '+' || c == '-') && i + 1 < t.size() && (is_digit(t[i + 1]) || t[i + 1] == '.'));
    if (!starts) {
      ++i;
      continue;
    }
    const std::size_t end = scan_number(t, i);
    if (end == i) {  // a sign not followed by a number
      ++i;
      continue;
    }
    const auto v = to_double(t.substr(i, end - i));
    if (!v || !std::isfinite(*v) || std::fabs(*v) > kSvgMaxNumber) return true;
    i = end;
  }
  return false;
}

std::string format_path_number(double value) {
  const double r = std::round(value * 100.0) / 100.0;
  if (r == 0.0) return "0";
  std::string s = fmt::format("{:.2f}", r);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string object_name_from_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::size_t kept = 0;
  while (i < n && kept < 80) {
    UChar32 c = 0;
    const std::int32_t start = i;
    U8_NEXT(s, i, n, c);
    const bool keep = c >= 0 && (u_isalpha(c) || u_isdigit(c) || c == '_' || c == '-');
    if (!keep) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      ++kept;
      pending_space = false;
      if (kept >= 80) break;
    }
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    ++kept;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? "object" : out;
}

namespace {

// ---------------------------------------------------------------- styles

struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Affine operator*(const Affine& o) const {  // this applied after o
    return {a * o.a + c * o.b, b * o.a + d * o.b,     a * o.c + c * o.d,
            b * o.c + d * o.d, a * o.e + c * o.f + e, b * o.e + d * o.f + f};
  }
};
struct Point {
  double x = 0, y = 0;
};
Point apply(const Affine& m, Point p) {
  return {m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return r;
}

// A list of numbers separated by white space and/or commas; stops at the first non-number.
std::vector<double> number_list(std::string_view t) {
  std::vector<double> out;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ',')) ++i;
    if (i >= t.size()) break;
    const std::size_t end = scan_number(t, i);
    if (end == i) break;
    const auto v = to_double(t.substr(i, end - i));
    if (!v) break;
    out.push_back(*v);
    i = end;
  }
  return out;
}

std::optional<double> length(std::string_view t) {
  t = trim(t);
  const std::size_t end = scan_number(t, 0);
  if (end == 0) return std::nullopt;
  const auto v = to_double(t.substr(0, end));
  if (!v) return std::nullopt;
  const std::string unit = lower(trim(t.substr(end)));
  if (unit.empty() || unit == "px") return *v;
  if (unit == "pt") return *v * 4.0 / 3.0;
  if (unit == "pc") return *v * 16.0;
  if (unit == "mm") return *v * 96.0 / 25.4;
  if (unit == "cm") return *v * 96.0 / 2.54;
  if (unit == "in") return *v * 96.0;
  if (unit == "em") return *v * 16.0;
  if (unit == "ex") return *v * 8.0;
  if (unit == "%") return *v;  // no viewport to relate to: the figure is rescaled afterwards anyway
  return std::nullopt;
}

Affine parse_transform(std::string_view t) {
  Affine m;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ',')) ++i;
    std::size_t name_end = i;
    while (name_end < t.size() && std::isalpha(static_cast<unsigned char>(t[name_end]))) ++name_end;
    if (name_end == i) break;
    const std::string name(t.substr(i, name_end - i));
    const std::size_t open = t.find('(', name_end);
    const std::size_t close = t.find(')', name_end);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return Affine{};
    const std::vector<double> v = number_list(t.substr(open + 1, close - open - 1));
    Affine step;
    const double rad = 3.14159265358979323846 / 180.0;
    if (name == "matrix" && v.size() == 6) {
      step = {v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name == "translate" && !v.empty()) {
      step.e = v[0], step.f = v.size() > 1 ? v[1] : 0;
    } else if (name == "scale" && !v.empty()) {
      step.a = v[0], step.d = v.size() > 1 ? v[1] : v[0];
    } else if (name == "rotate" && !v.empty()) {
      const double cs = std::cos(v[0] * rad), sn = std::sin(v[0] * rad);
      step = {cs, sn, -sn, cs, 0, 0};
      if (v.size() == 3) {
        const Affine to{1, 0, 0, 1, v[1], v[2]}, back{1, 0, 0, 1, -v[1], -v[2]};
        step = to * step * back;
      }
    } else if (name == "skewX" && v.size() == 1) {
      step.c = std::tan(v[0] * rad);
    } else if (name == "skewY" && v.size() == 1) {
      step.b = std::tan(v[0] * rad);
    } else {
      return Affine{};  // an invalid list is ignored as a whole
    }
    m = m * step;
    i = close + 1;
  }
  return m;
}

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

std::optional<Rgb> named_colour(const std::string& n) {
  static const std::map<std::string, Rgb> names = {
      {"black", {0, 0, 0}},           {"white", {255, 255, 255}},    {"red", {255, 0, 0}},
      {"green", {0, 128, 0}},         {"blue", {0, 0, 255}},         {"yellow", {255, 255, 0}},
      {"cyan", {0, 255, 255}},        {"aqua", {0, 255, 255}},       {"magenta", {255, 0, 255}},
      {"fuchsia", {255, 0, 255}},     {"gray", {128, 128, 128}},     {"grey", {128, 128, 128}},
      {"silver", {192, 192, 192}},    {"maroon", {128, 0, 0}},       {"olive", {128, 128, 0}},
      {"lime", {0, 255, 0}},          {"teal", {0, 128, 128}},       {"navy", {0, 0, 128}},
      {"purple", {128, 0, 128}},      {"orange", {255, 165, 0}},     {"brown", {165, 42, 42}},
      {"pink", {255, 192, 203}},      {"gold", {255, 215, 0}},       {"ivory", {255, 255, 240}},
      {"beige", {245, 245, 220}},     {"tan", {210, 180, 140}},      {"khaki", {240, 230, 140}},
      {"coral", {255, 127, 80}},      {"salmon", {250, 128, 114}},   {"crimson", {220, 20, 60}},
      {"indigo", {75, 0, 130}},       {"violet", {238, 130, 238}},   {"orchid", {218, 112, 214}},
      {"darkgray", {169, 169, 169}},  {"darkgrey", {169, 169, 169}}, {"lightgray", {211, 211, 211}},
      {"lightgrey", {211, 211, 211}}, {"darkred", {139, 0, 0}},      {"darkblue", {0, 0, 139}},
      {"darkgreen", {0, 100, 0}},     {"skyblue", {135, 206, 235}},  {"steelblue", {70, 130, 180}},
  };
  const auto it = names.find(n);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

std::optional<Rgb> parse_colour(std::string_view text) {
  const std::string t = lower(trim(text));
  if (!t.empty() && t[0] == '#') {
    const std::string h = t.substr(1);
    if (!std::all_of(h.begin(), h.end(),
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); }))
      return std::nullopt;
    auto hex = [](char ch) {
      return static_cast<std::uint8_t>(
          std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : ch - 'a' + 10);
    };
    if (h.size() == 3)
      return Rgb{static_cast<std::uint8_t>(hex(h[0]) * 17),
                 static_cast<std::uint8_t>(hex(h[1]) * 17),
                 static_cast<std::uint8_t>(hex(h[2]) * 17)};
    if (h.size() == 6)
      return Rgb{static_cast<std::uint8_t>(hex(h[0]) * 16 + hex(h[1])),
                 static_cast<std::uint8_t>(hex(h[2]) * 16 + hex(h[3])),
                 static_cast<std::uint8_t>(hex(h[4]) * 16 + hex(h[5]))};
    return std::nullopt;
  }
  if (t.rfind("rgb(", 0) == 0 && t.back() == ')') {
    const std::string inner = t.substr(4, t.size() - 5);
    const bool percent = inner.find('%') != std::string::npos;
    std::string cleaned = inner;
    std::replace(cleaned.begin(), cleaned.end(), '%', ' ');
    const std::vector<double> v = number_list(cleaned);
    if (v.size() != 3) return std::nullopt;
    auto ch = [&](double x) {
      const double scaled = percent ? x * 255.0 / 100.0 : x;
      return static_cast<std::uint8_t>(std::clamp(std::round(scaled), 0.0, 255.0));
    };
    return Rgb{ch(v[0]), ch(v[1]), ch(v[2])};
  }
  return named_colour(t);
}

// Declarations "a: b; c: d" in order.
std::vector<std::pair<std::string, std::string>> declarations(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view decl = text.substr(i, end - i);
    const std::size_t colon = decl.find(':');
    if (colon != std::string_view::npos) {
      std::string value(trim(decl.substr(colon + 1)));
      if (const auto bang = value.find("!important"); bang != std::string::npos)
        value = std::string(trim(value.substr(0, bang)));
      out.emplace_back(lower(trim(decl.substr(0, colon))), value);
    }
    i = end + 1;
  }
  return out;
}

// Simple style sheets: selectors of a type, a class, an id, a type with a class, or "*".
struct CssRule {
  std::string type, cls, id;
  bool any = false;
  int specificity = 0;
  std::size_t order = 0;
  std::vector<std::pair<std::string, std::string>> declarations;
};

std::string strip_comments(std::string_view css) {
  std::string out;
  std::size_t i = 0;
  while (i < css.size()) {
    const std::size_t start = css.find("/*", i);
    if (start == std::string_view::npos) {
      out.append(css.substr(i));
      break;
    }
    out.append(css.substr(i, start - i));
    const std::size_t end = css.find("*/", start + 2);
    if (end == std::string_view::npos) break;
    i = end + 2;
  }
  return out;
}

void parse_style_sheet(std::string_view sheet, std::vector<CssRule>& rules) {
  const std::string css = strip_comments(sheet);
  std::size_t i = 0;
  while (i < css.size()) {
    const std::size_t open = css.find('{', i);
    if (open == std::string::npos) break;
    const std::size_t close = css.find('}', open);
    if (close == std::string::npos) break;
    const auto decls = declarations(std::string_view(css).substr(open + 1, close - open - 1));
    std::string_view selectors = std::string_view(css).substr(i, open - i);
    std::size_t s = 0;
    while (s <= selectors.size()) {
      std::size_t comma = selectors.find(',', s);
      if (comma == std::string_view::npos) comma = selectors.size();
      const std::string sel(trim(selectors.substr(s, comma - s)));
      s = comma + 1;
      if (sel.empty() || sel.find_first_of(" >+~[:") != std::string::npos)
        continue;  // not supported
      CssRule rule;
      rule.declarations = decls;
      rule.order = rules.size();
      if (sel == "*") {
        rule.any = true;
      } else if (sel[0] == '#') {
        rule.id = sel.substr(1), rule.specificity = 100;
      } else if (const auto dot = sel.find('.'); dot != std::string::npos) {
        rule.type = sel.substr(0, dot), rule.cls = sel.substr(dot + 1);
        rule.specificity = 10 + (rule.type.empty() ? 0 : 1);
      } else {
        rule.type = sel, rule.specificity = 1;
      }
      rules.push_back(std::move(rule));
    }
    i = close + 1;
  }
  std::stable_sort(rules.begin(), rules.end(), [](const CssRule& a, const CssRule& b) {
    return a.specificity < b.specificity;
  });
}

bool has_class(const Node& n, const std::string& cls) {
  const std::string* c = n.attribute("class");
  if (c == nullptr) return false;
  std::string_view v = *c;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i]))) ++i;
    std::size_t e = i;
    while (e < v.size() && !std::isspace(static_cast<unsigned char>(v[e]))) ++e;
    if (v.substr(i, e - i) == cls) return true;
    i = e;
  }
  return false;
}

// The properties this reader uses.
constexpr std::array<std::string_view, 9> kProperties = {"fill",       "fill-opacity", "opacity",
                                                         "visibility", "display",      "color",
                                                         "stop-color", "stop-opacity", "transform"};

using Properties = std::map<std::string, std::string>;

// Presentation attributes, then the style sheet, then the style attribute.
Properties own_properties(const Node& n, const std::vector<CssRule>& rules) {
  Properties p;
  for (const auto& [k, v] : n.attributes)
    if (std::find(kProperties.begin(), kProperties.end(), k) != kProperties.end() &&
        k != "transform")
      p[k] = v;
  for (const CssRule& r : rules) {
    const std::string* id = n.attribute("id");
    const bool match = r.any || (!r.id.empty() && id != nullptr && *id == r.id) ||
                       (r.id.empty() && !r.any && (r.type.empty() || r.type == n.name) &&
                        (r.cls.empty() || has_class(n, r.cls)));
    if (!match) continue;
    for (const auto& [k, v] : r.declarations) p[k] = v;
  }
  if (const std::string* style = n.attribute("style"))
    for (const auto& [k, v] : declarations(*style)) p[k] = v;
  return p;
}

double opacity_value(const Properties& p, const std::string& key) {
  const auto it = p.find(key);
  if (it == p.end()) return 1.0;
  std::string v(trim(it->second));
  bool percent = false;
  if (!v.empty() && v.back() == '%') percent = true, v.pop_back();
  const auto d = to_double(v);
  if (!d) return 1.0;
  return std::clamp(percent ? *d / 100.0 : *d, 0.0, 1.0);
}

// ---------------------------------------------------------------- geometry

struct Cubic {
  Point c1, c2, end;
};
struct Contour {
  Point start;
  std::vector<Cubic> curves;
};
struct Shape {
  std::vector<Contour> contours;
  Rgb colour;
  double opacity = 1.0;
};

// Raw segments in the element's own coordinates.
enum class Seg { Move, Line, Quad, Cubic, Close };
struct Segment {
  Seg kind;
  Point p[3];
};

constexpr double kPi = 3.14159265358979323846;

// Appends the arc from `from` as cubic segments (at most a quarter turn each).
void arc_to(std::vector<Segment>& out, Point from, double rx, double ry, double angle_deg,
            bool large, bool sweep, Point to) {
  if (from.x == to.x && from.y == to.y) return;
  rx = std::fabs(rx), ry = std::fabs(ry);
  if (rx == 0 || ry == 0) {
    out.push_back({Seg::Line, {to}});
    return;
  }
  const double phi = angle_deg * kPi / 180.0, cs = std::cos(phi), sn = std::sin(phi);
  const double dx = (from.x - to.x) / 2, dy = (from.y - to.y) / 2;
  const double x1 = cs * dx + sn * dy, y1 = -sn * dx + cs * dy;
  const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  if (large == sweep) coef = -coef;
  const double cxp = coef * rx * y1 / ry, cyp = -coef * ry * x1 / rx;
  const double cx = cs * cxp - sn * cyp + (from.x + to.x) / 2,
               cy = sn * cxp + cs * cyp + (from.y + to.y) / 2;
  auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double theta = angle(1, 0, (x1 - cxp) / rx, (y1 - cyp) / ry);
  double delta = angle((x1 - cxp) / rx, (y1 - cyp) / ry, (-x1 - cxp) / rx, (-y1 - cyp) / ry);
  if (!sweep && delta > 0) delta -= 2 * kPi;
  if (sweep && delta < 0) delta += 2 * kPi;
  const int pieces = std::max(1, static_cast<int>(std::ceil(std::fabs(delta) / (kPi / 2) - 1e-9)));
  const double step = delta / pieces;
  const double k = 4.0 / 3.0 * std::tan(step / 4);
  auto point = [&](double t) {
    return Point{cx + rx * std::cos(t) * cs - ry * std::sin(t) * sn,
                 cy + rx * std::cos(t) * sn + ry * std::sin(t) * cs};
  };
  auto deriv = [&](double t) {
    return Point{-rx * std::sin(t) * cs - ry * std::cos(t) * sn,
                 -rx * std::sin(t) * sn + ry * std::cos(t) * cs};
  };
  double t = theta;
  for (int i = 0; i < pieces; ++i) {
    const double t2 = t + step;
    const Point p0 = point(t), p3 = i + 1 == pieces ? to : point(t2);
    const Point d0 = deriv(t), d3 = deriv(t2);
    out.push_back(
        {Seg::Cubic, {{p0.x + k * d0.x, p0.y + k * d0.y}, {p3.x - k * d3.x, p3.y - k * d3.y}, p3}});
    t = t2;
  }
}

// Path data, read up to its first error (what came before is kept).
std::vector<Segment> parse_path_data(std::string_view d) {
  std::vector<Segment> out;
  std::size_t i = 0;
  char command = 0;
  Point current, start, last_control;
  char last_kind = 0;  // 'C' or 'Q' when the previous segment was one
  auto skip = [&] {
    while (i < d.size() && (std::isspace(static_cast<unsigned char>(d[i])) || d[i] == ',')) ++i;
  };
  auto number = [&]() -> std::optional<double> {
    skip();
    const std::size_t end = scan_number(d, i);
    if (end == i) return std::nullopt;
    const auto v = to_double(d.substr(i, end - i));
    i = end;
    return v;
  };
  auto flag = [&]() -> std::optional<bool> {
    skip();
    if (i < d.size() && (d[i] == '0' || d[i] == '1')) return d[i++] == '1';
    return std::nullopt;
  };
  while (true) {
    skip();
    if (i >= d.size()) break;
    if (std::isalpha(static_cast<unsigned char>(d[i]))) {
      command = d[i++];
    } else if (command == 0) {
      break;
    } else if (command == 'M') {
      command = 'L';
    } else if (command == 'm') {
      command = 'l';
    } else if (command == 'Z' || command == 'z') {
      break;
    }
    const bool rel = std::islower(static_cast<unsigned char>(command)) != 0;
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(command)));
    auto pt = [&](double x, double y) {
      return rel ? Point{current.x + x, current.y + y} : Point{x, y};
    };
    if (up == 'Z') {
      out.push_back({Seg::Close, {}});
      current = start;
      last_kind = 0;
      continue;
    }
    if (up == 'M' || up == 'L' || up == 'T') {
      const auto x = number(), y = number();
      if (!x || !y) break;
      const Point p = pt(*x, *y);
      if (up == 'M') {
        out.push_back({Seg::Move, {p}});
        start = p;
        last_kind = 0;
      } else if (up == 'L') {
        out.push_back({Seg::Line, {p}});
        last_kind = 0;
      } else {
        const Point c = last_kind == 'Q'
                            ? Point{2 * current.x - last_control.x, 2 * current.y - last_control.y}
                            : current;
        out.push_back({Seg::Quad, {c, p}});
        last_control = c, last_kind = 'Q';
      }
      current = p;
    } else if (up == 'H' || up == 'V') {
      const auto v = number();
      if (!v) break;
      Point p = current;
      if (up == 'H')
        p.x = rel ? current.x + *v : *v;
      else
        p.y = rel ? current.y + *v : *v;
      out.push_back({Seg::Line, {p}});
      current = p, last_kind = 0;
    } else if (up == 'C' || up == 'S') {
      Point c1;
      if (up == 'C') {
        const auto x1 = number(), y1 = number();
        if (!x1 || !y1) break;
        c1 = pt(*x1, *y1);
      } else {
        c1 = last_kind == 'C'
                 ? Point{2 * current.x - last_control.x, 2 * current.y - last_control.y}
                 : current;
      }
      const auto x2 = number(), y2 = number(), x = number(), y = number();
      if (!x2 || !y2 || !x || !y) break;
      const Point c2 = pt(*x2, *y2), p = pt(*x, *y);
      out.push_back({Seg::Cubic, {c1, c2, p}});
      current = p, last_control = c2, last_kind = 'C';
    } else if (up == 'Q') {
      const auto x1 = number(), y1 = number(), x = number(), y = number();
      if (!x1 || !y1 || !x || !y) break;
      const Point c = pt(*x1, *y1), p = pt(*x, *y);
      out.push_back({Seg::Quad, {c, p}});
      current = p, last_control = c, last_kind = 'Q';
    } else if (up == 'A') {
      const auto rx = number(), ry = number(), rot = number();
      const auto large = flag(), sweep = flag();
      const auto x = number(), y = number();
      if (!rx || !ry || !rot || !large || !sweep || !x || !y) break;
      const Point p = pt(*x, *y);
      arc_to(out, current, *rx, *ry, *rot, *large, *sweep, p);
      current = p, last_kind = 0;
    } else {
      break;
    }
  }
  return out;
}

double attr_length(const Node& n, std::string_view key, double fallback = 0) {
  const std::string* v = n.attribute(key);
  if (v == nullptr) return fallback;
  return length(*v).value_or(fallback);
}

std::vector<Segment> ellipse_segments(double cx, double cy, double rx, double ry) {
  std::vector<Segment> s;
  s.push_back({Seg::Move, {{cx + rx, cy}}});
  arc_to(s, {cx + rx, cy}, rx, ry, 0, false, true, {cx, cy + ry});
  arc_to(s, {cx, cy + ry}, rx, ry, 0, false, true, {cx - rx, cy});
  arc_to(s, {cx - rx, cy}, rx, ry, 0, false, true, {cx, cy - ry});
  arc_to(s, {cx, cy - ry}, rx, ry, 0, false, true, {cx + rx, cy});
  s.push_back({Seg::Close, {}});
  return s;
}

// The outline of a basic shape or path; empty when its geometry is invalid.
std::vector<Segment> shape_segments(const Node& n) {
  if (n.name == "path") {
    const std::string* d = n.attribute("d");
    return d == nullptr ? std::vector<Segment>{} : parse_path_data(*d);
  }
  if (n.name == "rect") {
    const double x = attr_length(n, "x"), y = attr_length(n, "y");
    const double w = attr_length(n, "width"), h = attr_length(n, "height");
    if (!(w > 0) || !(h > 0)) return {};
    const std::string* rxs = n.attribute("rx");
    const std::string* rys = n.attribute("ry");
    double rx = rxs ? length(*rxs).value_or(0) : 0, ry = rys ? length(*rys).value_or(0) : 0;
    if (rxs == nullptr) rx = ry;
    if (rys == nullptr) ry = rx;
    rx = std::clamp(rx, 0.0, w / 2), ry = std::clamp(ry, 0.0, h / 2);
    std::vector<Segment> s;
    if (rx <= 0 || ry <= 0) {
      s.push_back({Seg::Move, {{x, y}}});
      s.push_back({Seg::Line, {{x + w, y}}});
      s.push_back({Seg::Line, {{x + w, y + h}}});
      s.push_back({Seg::Line, {{x, y + h}}});
      s.push_back({Seg::Close, {}});
      return s;
    }
    s.push_back({Seg::Move, {{x + rx, y}}});
    s.push_back({Seg::Line, {{x + w - rx, y}}});
    arc_to(s, {x + w - rx, y}, rx, ry, 0, false, true, {x + w, y + ry});
    s.push_back({Seg::Line, {{x + w, y + h - ry}}});
    arc_to(s, {x + w, y + h - ry}, rx, ry, 0, false, true, {x + w - rx, y + h});
    s.push_back({Seg::Line, {{x + rx, y + h}}});
    arc_to(s, {x + rx, y + h}, rx, ry, 0, false, true, {x, y + h - ry});
    s.push_back({Seg::Line, {{x, y + ry}}});
    arc_to(s, {x, y + ry}, rx, ry, 0, false, true, {x + rx, y});
    s.push_back({Seg::Close, {}});
    return s;
  }
  if (n.name == "circle") {
    const double r = attr_length(n, "r");
    if (!(r > 0)) return {};
    return ellipse_segments(attr_length(n, "cx"), attr_length(n, "cy"), r, r);
  }
  if (n.name == "ellipse") {
    const double rx = attr_length(n, "rx"), ry = attr_length(n, "ry");
    if (!(rx > 0) || !(ry > 0)) return {};
    return ellipse_segments(attr_length(n, "cx"), attr_length(n, "cy"), rx, ry);
  }
  if (n.name == "line") {
    return {{Seg::Move, {{attr_length(n, "x1"), attr_length(n, "y1")}}},
            {Seg::Line, {{attr_length(n, "x2"), attr_length(n, "y2")}}}};
  }
  if (n.name == "polyline" || n.name == "polygon") {
    const std::string* pts = n.attribute("points");
    if (pts == nullptr) return {};
    const std::vector<double> v = number_list(*pts);
    if (v.size() < 4) return {};
    std::vector<Segment> s;
    s.push_back({Seg::Move, {{v[0], v[1]}}});
    for (std::size_t k = 2; k + 1 < v.size(); k += 2) s.push_back({Seg::Line, {{v[k], v[k + 1]}}});
    if (n.name == "polygon") s.push_back({Seg::Close, {}});
    return s;
  }
  return {};
}

bool collinear_through(const Point& a, const Point& b, const Point& c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) == 0;
}

void finish_contour(std::optional<Contour>& open, std::vector<Contour>& contours) {
  if (!open) return;
  Contour c = std::move(*open);
  open.reset();
  if (c.curves.size() < 2) return;
  if (c.curves.size() == 2 && c.curves[1].end.x == c.start.x && c.curves[1].end.y == c.start.y) {
    // All points on one line through the start: the line through start and any other point.
    Point other = c.start;
    for (const Cubic& k : c.curves)
      for (const Point& p : {k.c1, k.c2, k.end})
        if (p.x != c.start.x || p.y != c.start.y) other = p;
    bool straight = true;
    for (const Cubic& k : c.curves)
      for (const Point& p : {k.c1, k.c2, k.end})
        if (!collinear_through(c.start, other, p)) straight = false;
    if (straight) return;
    // Split the first curve at its midpoint so the contour has three curves.
    const Point p0 = c.start, p1 = c.curves[0].c1, p2 = c.curves[0].c2, p3 = c.curves[0].end;
    auto mid = [](Point a, Point b) { return Point{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
    const Point a = mid(p0, p1), b = mid(p1, p2), cc = mid(p2, p3), ab = mid(a, b), bc = mid(b, cc),
                m = mid(ab, bc);
    c.curves = {Cubic{a, ab, m}, Cubic{bc, cc, p3}, c.curves[1]};
  }
  contours.push_back(std::move(c));
}

std::vector<Contour> flatten(const std::vector<Segment>& segments, const Affine& m) {
  std::vector<Contour> contours;
  std::optional<Contour> open;
  Point current, start;  // mapped
  for (const Segment& s : segments) {
    switch (s.kind) {
      case Seg::Move:
        finish_contour(open, contours);
        current = start = apply(m, s.p[0]);
        open = Contour{current, {}};
        break;
      case Seg::Close:
        finish_contour(open, contours);
        current = start;
        break;
      default: {
        if (!open) {
          open = Contour{current, {}};
          start = current;
        }
        Cubic c;
        if (s.kind == Seg::Line) {
          const Point e = apply(m, s.p[0]);
          c = {{current.x + (e.x - current.x) / 3, current.y + (e.y - current.y) / 3},
               {current.x + 2 * (e.x - current.x) / 3, current.y + 2 * (e.y - current.y) / 3},
               e};
        } else if (s.kind == Seg::Quad) {
          const Point q = apply(m, s.p[0]), e = apply(m, s.p[1]);
          c = {{current.x + 2.0 / 3 * (q.x - current.x), current.y + 2.0 / 3 * (q.y - current.y)},
               {e.x + 2.0 / 3 * (q.x - e.x), e.y + 2.0 / 3 * (q.y - e.y)},
               e};
        } else {
          c = {apply(m, s.p[0]), apply(m, s.p[1]), apply(m, s.p[2])};
        }
        open->curves.push_back(c);
        current = c.end;
      }
    }
  }
  finish_contour(open, contours);
  return contours;
}

// ---------------------------------------------------------------- the walk

struct Walk {
  std::map<std::string, const Node*> ids;
  std::vector<CssRule> rules;
  std::vector<Shape> shapes;
  std::uint32_t skipped = 0;
  std::uint32_t approximated = 0;
};

struct Inherited {
  std::string fill = "black";
  double fill_opacity = 1.0;
  bool visible = true;
  std::string colour = "black";
};

void index_ids(const Node& n, Walk& w) {
  if (const std::string* id = n.attribute("id")) w.ids.emplace(*id, &n);
  for (const auto& c : n.children) index_ids(*c, w);
}

std::optional<std::string> url_reference(std::string_view paint) {
  paint = trim(paint);
  if (paint.rfind("url(", 0) != 0) return std::nullopt;
  const auto close = paint.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = trim(paint.substr(4, close - 4));
  if (!inner.empty() && (inner.front() == '\'' || inner.front() == '"'))
    inner = inner.substr(1, inner.size() - 2);
  if (inner.empty() || inner.front() != '#') return std::nullopt;
  return std::string(inner.substr(1));
}

const Node* href_target(const Node& n, const Walk& w) {
  const std::string* h = n.attribute("href");
  if (h == nullptr || h->empty() || (*h)[0] != '#') return nullptr;
  const auto it = w.ids.find(h->substr(1));
  return it == w.ids.end() ? nullptr : it->second;
}

// Colour and opacity of a gradient's first stop, following its template chain.
std::pair<Rgb, double> first_stop(const Node* gradient, const Walk& w) {
  for (int hops = 0; gradient != nullptr && hops < 16; ++hops) {
    for (const auto& child : gradient->children) {
      if (child->name != "stop") continue;
      const Properties p = own_properties(*child, w.rules);
      Rgb colour{0, 0, 0};
      if (const auto it = p.find("stop-color"); it != p.end())
        colour = parse_colour(it->second).value_or(Rgb{0, 0, 0});
      return {colour, opacity_value(p, "stop-opacity")};
    }
    gradient = href_target(*gradient, w);
  }
  return {Rgb{128, 128, 128}, 1.0};
}

void collect(const Node& n, const Affine& parent_ctm, double opacity, const Inherited& inherited,
             Walk& w, int depth);

void collect_children(const Node& n, const Affine& ctm, double opacity, const Inherited& inh,
                      Walk& w, int depth) {
  for (const auto& child : n.children) collect(*child, ctm, opacity, inh, w, depth + 1);
}

void collect(const Node& n, const Affine& parent_ctm, double opacity, const Inherited& inherited,
             Walk& w, int depth) {
  if (depth > kSvgMaxDepth) refuse("this file is not a readable SVG image");
  static const std::array<std::string_view, 14> kNotRendered = {
      "defs",           "symbol", "clipPath", "mask",     "marker", "pattern", "linearGradient",
      "radialGradient", "title",  "desc",     "metadata", "style",  "script",  "filter"};
  if (std::find(kNotRendered.begin(), kNotRendered.end(), n.name) != kNotRendered.end()) return;
  const Properties p = own_properties(n, w.rules);
  if (const auto it = p.find("display"); it != p.end() && trim(it->second) == "none") return;

  Inherited inh = inherited;
  if (const auto it = p.find("fill"); it != p.end() && trim(it->second) != "inherit")
    inh.fill = std::string(trim(it->second));
  if (p.count("fill-opacity") != 0) inh.fill_opacity = opacity_value(p, "fill-opacity");
  if (const auto it = p.find("visibility"); it != p.end() && trim(it->second) != "inherit")
    inh.visible = trim(it->second) == "visible";
  if (const auto it = p.find("color"); it != p.end() && trim(it->second) != "inherit")
    inh.colour = std::string(trim(it->second));

  Affine ctm = parent_ctm;
  if (const std::string* t = n.attribute("transform")) ctm = parent_ctm * parse_transform(*t);
  const double own_opacity = opacity_value(p, "opacity");

  if (n.name == "svg" || n.name == "g" || n.name == "a" || n.name == "switch") {
    collect_children(n, ctm, opacity * own_opacity, inh, w, depth);
    return;
  }
  if (n.name == "use") {
    const Node* target = href_target(n, w);
    if (target == nullptr) return;
    for (const Node* up = &n; up != nullptr; up = up->parent)
      if (up == target) return;  // a use inside what it refers to
    const Affine moved = ctm * Affine{1, 0, 0, 1, attr_length(n, "x"), attr_length(n, "y")};
    if (target->name == "symbol") {
      collect_children(*target, moved, opacity * own_opacity, inh, w, depth + 1);
    } else {
      collect(*target, moved, opacity * own_opacity, inh, w, depth + 1);
    }
    return;
  }
  if (n.name == "image" || n.name == "text") {
    ++w.skipped;
    return;
  }
  static const std::array<std::string_view, 7> kShapes = {"path", "rect",     "circle", "ellipse",
                                                          "line", "polyline", "polygon"};
  if (std::find(kShapes.begin(), kShapes.end(), n.name) == kShapes.end()) return;

  const std::vector<Segment> segments = shape_segments(n);
  if (segments.empty()) return;  // invalid geometry renders nothing
  if (!inh.visible || lower(inh.fill) == "none") {
    ++w.skipped;
    return;
  }
  const double base = inh.fill_opacity * opacity * own_opacity;
  Shape shape;
  std::string paint = inh.fill;
  if (lower(trim(paint)) == "currentcolor") paint = inh.colour;
  if (const auto ref = url_reference(paint)) {
    const auto it = w.ids.find(*ref);
    const Node* server = it == w.ids.end() ? nullptr : it->second;
    if (server != nullptr && (server->name == "linearGradient" ||
                              server->name == "radialGradient" || server->name == "pattern")) {
      if (!(base > 0) || !std::isfinite(base)) {
        ++w.skipped;
        return;
      }
      double stop_opacity = 1.0;
      if (server->name == "pattern") {
        shape.colour = {128, 128, 128};
      } else {
        const auto [colour, op] = first_stop(server, w);
        shape.colour = colour;
        stop_opacity = op;
      }
      ++w.approximated;
      shape.opacity = stop_opacity * base;
    } else {
      // A missing paint server falls back to the colour after the reference, else no fill.
      const auto close = paint.find(')');
      const auto fallback = parse_colour(paint.substr(close + 1));
      if (!fallback) {
        ++w.skipped;
        return;
      }
      shape.colour = *fallback;
      shape.opacity = base;
    }
  } else {
    const auto colour = parse_colour(paint);
    shape.colour = colour.value_or(Rgb{0, 0, 0});
    shape.opacity = base;
    if (!(shape.opacity > 0) || !std::isfinite(shape.opacity)) {
      ++w.skipped;
      return;
    }
  }
  shape.contours = flatten(segments, ctm);
  if (shape.contours.empty()) {
    ++w.skipped;
    return;
  }
  w.shapes.push_back(std::move(shape));
}

void check_numbers(const Node& n, int depth) {
  static const std::array<std::string_view, 22> kChecked = {"d",
                                                            "x",
                                                            "y",
                                                            "r",
                                                            "x1",
                                                            "y1",
                                                            "x2",
                                                            "y2",
                                                            "cx",
                                                            "cy",
                                                            "rx",
                                                            "ry",
                                                            "width",
                                                            "height",
                                                            "style",
                                                            "points",
                                                            "viewBox",
                                                            "transform",
                                                            "stroke-width",
                                                            "stroke-dasharray",
                                                            "stroke-dashoffset",
                                                            "stroke-miterlimit"};
  for (const auto& [k, v] : n.attributes)
    if (std::find(kChecked.begin(), kChecked.end(), k) != kChecked.end() &&
        svg_numbers_too_large(v))
      refuse("this SVG uses numbers too large to be a drawing");
  if (n.name == "style" && svg_numbers_too_large(n.text))
    refuse("this SVG uses numbers too large to be a drawing");
  for (const auto& c : n.children) check_numbers(*c, depth + 1);
}

void gather_style_sheets(const Node& n, std::vector<CssRule>& rules) {
  if (n.name == "style") parse_style_sheet(n.text, rules);
  for (const auto& c : n.children) gather_style_sheets(*c, rules);
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

std::string no_shapes(std::uint32_t skipped) {
  return fmt::format("this SVG has no filled shapes to import ({} element(s) could not be used)",
                     skipped);
}

}  // namespace

SvgObjectImport convert_svg_to_object(std::span<const std::uint8_t> svg, std::string_view name) {
  const std::unique_ptr<Node> root = parse_xml(svg);
  check_numbers(*root, 0);
  if (root->name != "svg") unreadable();

  Walk w;
  index_ids(*root, w);
  gather_style_sheets(*root, w.rules);
  collect(*root, Affine{}, 1.0, Inherited{}, w, 0);

  if (w.shapes.empty()) refuse(no_shapes(w.skipped));
  if (w.shapes.size() > kSvgMaxShapes)
    refuse(fmt::format("this SVG has {} shapes; an object holds at most {}", w.shapes.size(),
                       kSvgMaxShapes));

  double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  bool finite = true;
  auto extend = [&](const Point& p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) finite = false;
    left = std::min(left, p.x), right = std::max(right, p.x);
    top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  };
  for (const Shape& s : w.shapes)
    for (const Contour& c : s.contours) {
      extend(c.start);
      for (const Cubic& k : c.curves) extend(k.c1), extend(k.c2), extend(k.end);
    }
  if (!finite || !std::isfinite(left) || !std::isfinite(right) || !std::isfinite(top) ||
      !std::isfinite(bottom))
    refuse("this SVG contains coordinates that are not finite numbers");
  const double bw = right - left, bh = bottom - top;
  if (!(bw > 0) || !(bh > 0)) refuse("this SVG's shapes have no area to import");

  const double a = round2(std::clamp(bw / bh * 100.0, 10.0, 1000.0));
  if (!std::isfinite(a) || a < 10 || a > 1000)
    refuse("this SVG's proportions could not be expressed as an object");
  double s = std::min(a / bw, 100.0 / bh);
  if (std::isnan(a / bw)) s = 100.0 / bh;
  if (!(s > 0) || !std::isfinite(s)) refuse("this SVG could not be scaled into an object");
  const double off_x = (a - bw * s) / 2, off_y = (100.0 - bh * s) / 2;

  auto map = [&](const Point& p) {
    const double x = ((p.x - left) * s + off_x) * 100.0 / a;
    const double y = (p.y - top) * s + off_y;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1000 || std::fabs(y) > 1000)
      refuse("this SVG's coordinates fall outside the drawable area");
    return std::pair{format_path_number(x), format_path_number(y)};
  };

  SvgObjectImport out;
  out.approximated = w.approximated;
  std::uint32_t skipped = w.skipped;
  for (const Shape& shape : w.shapes) {
    if (shape.contours.size() > kSvgMaxContours)
      refuse(fmt::format("one shape in this SVG has {} contours; at most {} are supported",
                         shape.contours.size(), kSvgMaxContours));
    std::string d;
    std::size_t total_curves = 0;
    for (const Contour& c : shape.contours) {
      const auto [sx, sy] = map(c.start);
      std::vector<std::array<std::string, 6>> curves;
      std::string last_x = sx, last_y = sy;
      Point last_point = c.start;
      for (const Cubic& k : c.curves) {
        const auto [ax, ay] = map(k.c1);
        const auto [bx, by] = map(k.c2);
        const auto [ex, ey] = map(k.end);
        curves.push_back({ax, ay, bx, by, ex, ey});
        last_x = ex, last_y = ey, last_point = k.end;
      }
      if (last_x != sx || last_y != sy) {
        const Point p = last_point, q = c.start;
        const auto [ax, ay] = map({p.x + (q.x - p.x) / 3, p.y + (q.y - p.y) / 3});
        const auto [bx, by] = map({p.x + 2 * (q.x - p.x) / 3, p.y + 2 * (q.y - p.y) / 3});
        curves.push_back({ax, ay, bx, by, sx, sy});
      }
      if (curves.size() < 3) continue;
      if (curves.size() > kSvgMaxCurvesPerContour)
        refuse(fmt::format("one contour in this SVG has {} curves; at most {} are supported",
                           curves.size(), kSvgMaxCurvesPerContour));
      total_curves += curves.size();
      if (total_curves > kSvgMaxCurvesPerShape)
        refuse(fmt::format("one shape in this SVG has more than {} curves", kSvgMaxCurvesPerShape));
      std::string text = d.empty() ? "" : d + " ";
      text += "M " + sx + " " + sy;
      for (const auto& k : curves) {
        text += " C " + k[0] + " " + k[1] + " " + k[2] + " " + k[3] + " " + k[4] + " " + k[5];
        if (text.size() > kSvgMaxPathBytes - 2)
          refuse(fmt::format("one shape in this SVG needs more than {} bytes of path data",
                             kSvgMaxPathBytes));
      }
      d = text + " Z";
    }
    if (d.empty()) {
      ++skipped;
      continue;
    }
    records::AnnotationObjectComponent component;
    component.symbol_id = "path";
    component.material = "enamel";
    component.cx = 0.5, component.cy = 0.5, component.width = 1, component.height = 1,
    component.angle = 0;
    component.z = static_cast<double>(out.object.components.size());
    const double op =
        std::isfinite(shape.opacity) ? round2(std::clamp(shape.opacity, 0.05, 1.0)) : 0.05;
    if (op != 1.0) component.opacity = op;
    component.color =
        fmt::format("#{:02x}{:02x}{:02x}", shape.colour.r, shape.colour.g, shape.colour.b);
    component.d = std::move(d);
    out.object.components.push_back(std::move(component));
  }
  if (out.object.components.empty()) refuse(no_shapes(skipped));
  out.skipped = skipped;
  out.object.id = "custom:" + util::new_uuid_v4();
  out.object.name = object_name_from_text(name);
  out.object.width = a;
  return out;
}

namespace {

// Stack of the conversion thread: deep but bounded nesting stays far inside it.
constexpr std::size_t kSvgThreadStack = 16u * 1024 * 1024;

struct ThreadJob {
  std::span<const std::uint8_t> svg;
  std::string_view name;
  std::optional<SvgObjectImport> result;
  std::optional<AppError> error;
};

void* svg_import_thread_body(void* raw) {
  auto* job = static_cast<ThreadJob*>(raw);
  pthread_setname_np(pthread_self(), "svg-object-imp");  // the kernel keeps 15 characters
  try {
    job->result = convert_svg_to_object(job->svg, job->name);
  } catch (const AppError& e) {
    job->error = e;
  } catch (...) {
    // Any other failure inside the reader is reported as a refusal, never taken further.
    job->error = AppError::validation("this SVG could not be processed safely");
  }
  return nullptr;
}

}  // namespace

SvgObjectImport run_svg_import_isolated(std::span<const std::uint8_t> svg, std::string_view name) {
  ThreadJob job{svg, name, std::nullopt, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) refuse("this SVG could not be processed safely");
  pthread_attr_setstacksize(&attr, kSvgThreadStack);
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attr, svg_import_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) refuse("this SVG could not be processed safely");
  pthread_join(thread, nullptr);
  if (job.error) throw *job.error;
  if (!job.result) refuse("this SVG could not be processed safely");
  return std::move(*job.result);
}

SvgObjectImport import_svg_object(std::span<const std::uint8_t> svg, std::string_view name) {
  return run_svg_import_isolated(svg, name);
}

}  // namespace keldrin::import
