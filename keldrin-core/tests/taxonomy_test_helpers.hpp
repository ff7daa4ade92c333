#pragma once
// Helpers shared by the tag and taxonomy tests: rows written straight into a real vault
// (patients, documents, library documents, taxonomy nodes, document tags) and an
// independent full count of the stored tag totals, computed in memory from the base tables
// by walking parent links, to compare the triggers and the settle against.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "temp_vault.hpp"

namespace keldrin::taxonomytest {

// The seeded roots.
inline constexpr char kDiagnosticRoot[] = "a0000000-0000-0000-0000-0000000000d1";
inline constexpr char kTreatmentRoot[] = "a0000000-0000-0000-0000-0000000000d2";
inline constexpr char kDocumentsRoot[] = "a0000000-0000-0000-0000-0000000000d3";

inline void insert_patient(db::Connection& c, std::string_view id) {
  c.execute(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
      "'1980-01-01')",
      id);
}

// created_at decides which document is the newer one of a patient.
inline void insert_document(db::Connection& c, std::string_view id, std::string_view patient_id,
                            std::string_view created_at = "2024-01-01T00:00:00.000Z") {
  c.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, document_date, import_date, created_at, updated_at) "
      "VALUES (?1, ?2, 'a.jpg', ?1, 'jpg', 'image/jpeg', 1, '2024-01-01', '2024-01-01', ?3, ?3)",
      id, patient_id, created_at);
}

inline void insert_library_document(db::Connection& c, std::string_view id) {
  c.execute(
      "INSERT INTO library_documents (id, title, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, content_hash, created_at, updated_at) "
      "VALUES (?1, 'Leaflet', 'a.pdf', ?1, 'pdf', 'application/pdf', 1, ?1, '2024-01-01', "
      "'2024-01-01')",
      id);
}

// A node under `parent` (none: a root of its own), named after its id unless a name is given.
inline void insert_node(db::Connection& c, std::string_view id,
                        std::optional<std::string_view> parent, std::string_view scope = "document",
                        bool fdi_enabled = false,
                        std::optional<std::string_view> name = std::nullopt,
                        std::int64_t display_order = 0) {
  std::string root(id);
  if (parent) {
    root = c.query_optional<std::string>("SELECT root FROM taxonomy_nodes WHERE id = ?", *parent)
               .value_or(std::string(*parent));
  }
  c.execute(
      "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, fdi_enabled, display_order) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      id, name.value_or(id), parent, root, scope, fdi_enabled, display_order);
}

inline void tag_document(db::Connection& c, std::string_view document_id,
                         std::string_view node_id) {
  c.execute("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, ?)", document_id,
            node_id);
}

struct StateRow {
  std::int64_t valid = 0;
  std::int64_t tree_dirty = 0;
  std::optional<std::string> fill_after;
  bool operator==(const StateRow&) const = default;
};

inline StateRow read_state(db::Connection& c) {
  db::Statement s =
      c.prepare("SELECT valid, tree_dirty, fill_after FROM tag_stats_state WHERE id = 1");
  EXPECT_TRUE(s.step());
  return {s.column<std::int64_t>(0), s.column<std::int64_t>(1),
          s.column<std::optional<std::string>>(2)};
}

// Everything the counts consist of: closure rows (ancestor, descendant, depth), per-node
// per-patient document counts and per-node totals.
struct CountTables {
  std::set<std::tuple<std::string, std::string, std::int64_t>> closure;
  std::map<std::pair<std::string, std::string>, std::int64_t> patient_documents;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> totals;
  bool operator==(const CountTables&) const = default;
};

inline CountTables stored_counts(db::Connection& c) {
  CountTables t;
  {
    db::Statement s = c.prepare("SELECT ancestor_id, descendant_id, depth FROM taxonomy_closure");
    while (s.step())
      t.closure.emplace(s.column<std::string>(0), s.column<std::string>(1),
                        s.column<std::int64_t>(2));
  }
  {
    db::Statement s =
        c.prepare("SELECT node_id, patient_id, document_count FROM tag_patient_documents");
    while (s.step())
      t.patient_documents[{s.column<std::string>(0), s.column<std::string>(1)}] =
          s.column<std::int64_t>(2);
  }
  {
    db::Statement s =
        c.prepare("SELECT node_id, document_count, patient_count FROM tag_node_totals");
    while (s.step())
      t.totals[s.column<std::string>(0)] = {s.column<std::int64_t>(1), s.column<std::int64_t>(2)};
  }
  return t;
}

// The counts as they must be, from taxonomy_nodes, document_taxonomy, documents and patients
// alone: ancestors by parent links (a tree without cycles is assumed), each document once per
// ancestor, only documents whose patient exists.
inline CountTables full_recount(db::Connection& c) {
  std::map<std::string, std::optional<std::string>> parent;
  {
    db::Statement s = c.prepare("SELECT id, parent_id FROM taxonomy_nodes");
    while (s.step()) parent[s.column<std::string>(0)] = s.column<std::optional<std::string>>(1);
  }
  auto ancestors = [&](const std::string& id) {
    std::vector<std::string> chain{id};
    for (auto p = parent.at(id); p && parent.contains(*p); p = parent.at(*p)) chain.push_back(*p);
    return chain;
  };
  CountTables t;
  for (const auto& entry : parent) {
    const std::vector<std::string> chain = ancestors(entry.first);
    for (std::size_t depth = 0; depth < chain.size(); ++depth) {
      t.closure.emplace(chain[depth], entry.first, static_cast<std::int64_t>(depth));
    }
  }
  // (node, patient) -> distinct documents
  std::map<std::pair<std::string, std::string>, std::set<std::string>> documents;
  db::Statement s = c.prepare(
      "SELECT dt.node_id, d.id, d.patient_id FROM document_taxonomy AS dt "
      "JOIN documents AS d ON d.id = dt.document_id JOIN patients AS p ON p.id = d.patient_id");
  while (s.step()) {
    const std::string node = s.column<std::string>(0);
    if (!parent.contains(node)) continue;
    for (const std::string& ancestor : ancestors(node)) {
      documents[{ancestor, s.column<std::string>(2)}].insert(s.column<std::string>(1));
    }
  }
  for (const auto& [key, ids] : documents) {
    t.patient_documents[key] = static_cast<std::int64_t>(ids.size());
    auto& total = t.totals[key.first];
    total.first += static_cast<std::int64_t>(ids.size());
    total.second += 1;
  }
  return t;
}

}  // namespace keldrin::taxonomytest
