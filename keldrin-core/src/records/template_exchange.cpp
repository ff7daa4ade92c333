#include "keldrin/core/records/template_exchange.hpp"

#include <algorithm>

#include "keldrin/core/util/unicode.hpp"

namespace keldrin::records {
namespace {

constexpr std::string_view kDocumentScope = "document";

// The first node named `name` exactly, else the first whose lower-cased name equals the
// lower-cased `name`; only nodes that `eligible` admits count.
template <class Eligible>
const TaxNode* find_named(const std::vector<TaxNode>& nodes, const std::string& name,
                          Eligible eligible) {
  for (const TaxNode& node : nodes) {
    if (eligible(node) && node.name == name) return &node;
  }
  const std::string folded = util::to_lower_full(name);
  for (const TaxNode& node : nodes) {
    if (eligible(node) && util::to_lower_full(node.name) == folded) return &node;
  }
  return nullptr;
}

const json::Value* last_member(const json::Value& object, const std::string& key) {
  const json::Value* found = nullptr;
  for (const json::Member& m : object.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

}  // namespace

std::optional<std::string> resolve_tag_path(const std::vector<TaxNode>& roots,
                                            const TagPath& path) {
  if (path.names.empty()) return std::nullopt;
  const TaxNode* node = nullptr;
  for (const TaxNode& root : roots) {
    if (root.id == path.root_id) {
      node = &root;
      break;
    }
  }
  if (node == nullptr) {
    node = find_named(roots, path.names.front(),
                      [](const TaxNode& n) { return n.scope == kDocumentScope; });
  }
  if (node == nullptr) return std::nullopt;
  for (std::size_t i = 1; i < path.names.size(); ++i) {
    node = find_named(node->children, path.names[i], [](const TaxNode&) { return true; });
    if (node == nullptr) return std::nullopt;
  }
  if (!node->parent_id || node->scope != kDocumentScope) return std::nullopt;
  return node->id;
}

bool json_has_extra_content(const json::Value& a, const json::Value& b) {
  if (a.type() == json::Type::Object && b.type() == json::Type::Object) {
    for (const json::Member& m : a.members()) {
      const json::Value* other = last_member(b, m.key);
      if (other == nullptr) return true;
      // A repeated key of `a` is judged by its last value, as the tree reads it.
      if (last_member(a, m.key) != &m.value) continue;
      if (json_has_extra_content(m.value, *other)) return true;
    }
    return false;
  }
  if (a.type() == json::Type::Array && b.type() == json::Type::Array) {
    if (a.items().size() != b.items().size()) return true;
    for (std::size_t i = 0; i < a.items().size(); ++i) {
      if (json_has_extra_content(a.items()[i], b.items()[i])) return true;
    }
    return false;
  }
  return false;
}

void append_distinct_names(std::vector<std::string>& names, std::vector<std::string> more) {
  for (std::string& name : more) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
}

}  // namespace keldrin::records
