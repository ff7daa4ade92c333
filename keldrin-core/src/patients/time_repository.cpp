#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/time_tags.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db::time_repository {
namespace {

constexpr char kCategories[] =
    "SELECT id, name, display_order FROM time_categories ORDER BY display_order, name";
constexpr char kLinks[] = "SELECT category_id, node_id FROM time_category_nodes";
constexpr char kDocumentTags[] =
    "SELECT dt.document_id AS document_id, dt.category_id AS category_id,\n"
    "tc.name AS category_name, dt.number AS number\n"
    "FROM document_time_tags dt\n"
    "JOIN documents d ON d.id = dt.document_id\n"
    "JOIN time_categories tc ON tc.id = dt.category_id\n"
    "WHERE d.patient_id = ?\n"
    "ORDER BY tc.name, dt.number";

// The day of a document in clinic time: its stored date to the second, shifted by the
// bound modifier; a date SQLite cannot read as a time keeps its first ten characters.
#define KELDRIN_DOCUMENT_DAY                                                                       \
  "ifnull(substr(datetime(substr(d.document_date, 1, 19), ?), 1, 10), substr(d.document_date, 1, " \
  "10)) AS day"

constexpr char kCoveredNodes[] =
    "WITH RECURSIVE sub(id) AS (\n"
    "SELECT node_id FROM time_category_nodes WHERE category_id = ?\n"
    "UNION\n"
    "SELECT n.id FROM taxonomy_nodes n JOIN sub ON n.parent_id = sub.id\n"
    ")\n"
    "SELECT id FROM sub";
constexpr char kCoveredDocumentsHead[] =
    "SELECT d.id AS id, " KELDRIN_DOCUMENT_DAY
    "\n"
    "FROM documents d\n"
    "WHERE d.patient_id = ?\n"
    "AND d.id IN (SELECT document_id FROM document_taxonomy WHERE node_id IN (";
constexpr char kDeletePatientNumbers[] =
    "DELETE FROM document_time_tags WHERE category_id = ? AND document_id IN (SELECT id FROM "
    "documents WHERE "
    "patient_id = ?)";
constexpr char kNumberedDocuments[] =
    "SELECT dt.document_id FROM document_time_tags dt JOIN documents d ON d.id = dt.document_id\n"
    "WHERE dt.category_id = ? AND d.patient_id = ?";
constexpr char kDeleteNumbersHead[] =
    "DELETE FROM document_time_tags WHERE category_id = ? AND document_id IN (";
constexpr char kNumbersInUse[] =
    "SELECT dt.number AS number, " KELDRIN_DOCUMENT_DAY
    "\n"
    "FROM document_time_tags dt JOIN documents d ON d.id = dt.document_id\n"
    "WHERE dt.category_id = ? AND d.patient_id = ?";
constexpr char kStoreNumber[] =
    "INSERT INTO document_time_tags (document_id, category_id, number) VALUES (?, ?, ?) "
    "ON CONFLICT(document_id, category_id) DO UPDATE SET number = excluded.number";

#undef KELDRIN_DOCUMENT_DAY

constexpr char kCategoryExists[] = "SELECT EXISTS(SELECT 1 FROM time_categories WHERE id = ?)";
constexpr char kNameTaken[] =
    "SELECT EXISTS(SELECT 1 FROM time_categories WHERE LOWER(name) = LOWER(?) AND id <> ?)";
constexpr char kNextOrder[] = "SELECT COALESCE(MAX(display_order) + 1, 0) FROM time_categories";
constexpr char kInsertCategory[] =
    "INSERT INTO time_categories (id, name, display_order) VALUES (?, ?, ?)";
constexpr char kRenameCategory[] = "UPDATE time_categories SET name = ? WHERE id = ?";
constexpr char kDeleteCategory[] = "DELETE FROM time_categories WHERE id = ?";
constexpr char kNodeScope[] = "SELECT scope FROM taxonomy_nodes WHERE id = ?";
constexpr char kDeleteLinks[] = "DELETE FROM time_category_nodes WHERE category_id = ?";
constexpr char kInsertLink[] =
    "INSERT OR IGNORE INTO time_category_nodes (category_id, node_id) VALUES (?, ?)";

struct CoveredDocument {
  std::string id;
  std::string day;
};

std::string category_name(std::string_view name) {
  const std::string_view trimmed = util::trim_white_space(name);
  if (trimmed.empty()) throw AppError::validation(kEmptyCategoryNameMessage);
  return std::string(trimmed);
}

[[noreturn]] void throw_name_taken(std::string_view name) {
  throw AppError::conflict(fmt::format("a time category named \"{}\" already exists", name));
}

[[noreturn]] void throw_category_not_found(std::string_view id) {
  throw AppError::not_found(kCategoryNotFoundPrefix + std::string(id));
}

// Runs a write that the unique index on LOWER(name) may refuse.
template <class... A>
void write_name(Connection& connection, std::string_view sql, std::string_view name,
                const A&... args) {
  try {
    connection.execute(sql, args...);
  } catch (const AppError& error) {
    if (is_unique_violation(error)) throw_name_taken(name);
    throw;
  }
}

}  // namespace

std::vector<records::TimeCategory> list_categories(Pool& pool) {
  return with_database_site("time_repository::list_categories", [&] {
    Connection connection = pool.acquire();
    std::vector<records::TimeCategory> categories;
    {
      Statement statement = connection.prepare(kCategories);
      while (statement.step()) {
        categories.push_back(records::TimeCategory{statement.column<std::string>(0),
                                                   statement.column<std::string>(1),
                                                   statement.column<std::int64_t>(2),
                                                   {}});
      }
    }
    std::map<std::string, std::vector<std::string>> links;
    {
      Statement statement = connection.prepare(kLinks);
      while (statement.step()) {
        links[statement.column<std::string>(0)].push_back(statement.column<std::string>(1));
      }
    }
    for (records::TimeCategory& category : categories) {
      if (auto found = links.find(category.id); found != links.end())
        category.node_ids = std::move(found->second);
    }
    return categories;
  });
}

std::vector<records::DocumentTimeTag> list_document_time_tags(Pool& pool,
                                                              std::string_view patient_id) {
  return with_database_site("time_repository::list_document_time_tags", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kDocumentTags);
    statement.bind(1, patient_id);
    std::vector<records::DocumentTimeTag> tags;
    while (statement.step()) {
      tags.push_back(records::DocumentTimeTag{
          statement.column<std::string>(0), statement.column<std::string>(1),
          statement.column<std::string>(2), statement.column<std::int64_t>(3)});
    }
    return tags;
  });
}

std::string clinic_time_modifier(std::int64_t offset_minutes) {
  return fmt::format("{:+} minutes", offset_minutes);
}

records::TimeAssignResult renumber_patient(Pool& pool, std::string_view patient_id,
                                           std::string_view category_id, bool reinitialize) {
  return with_database_site(
      "time_repository::renumber_patient", [&]() -> records::TimeAssignResult {
        Connection connection = pool.acquire();
        // The write lock is taken before the first read, so links, documents and numbers are read
        // and written as one state.
        Transaction transaction(connection, TransactionBehavior::Immediate);

        std::vector<std::string> nodes;
        {
          Statement statement = connection.prepare(kCoveredNodes);
          statement.bind(1, category_id);
          while (statement.step()) nodes.push_back(statement.column<std::string>(0));
        }

        const std::int64_t offset =
            config::parse_clinic_utc_offset(
                config::get_config_value(connection, config::kClinicUtcOffsetKey))
                .value_or(0);
        const std::string modifier = clinic_time_modifier(offset);

        // The nodes are bound chunk by chunk; a document carrying covered nodes of several chunks
        // is kept once, at its first appearance.
        std::vector<CoveredDocument> covered;
        std::unordered_set<std::string> covered_ids;
        for_each_id_chunk(
            std::span<const std::string>(nodes),
            [&](std::span<const std::string> chunk, std::string_view placeholders) {
              Statement statement = connection.prepare(std::string(kCoveredDocumentsHead) +
                                                       std::string(placeholders) + "))");
              int index = 0;
              statement.bind(++index, modifier);
              statement.bind(++index, patient_id);
              for (const std::string& node : chunk) statement.bind(++index, node);
              while (statement.step()) {
                std::string id = statement.column<std::string>(0);
                if (!covered_ids.insert(id).second) continue;
                covered.push_back(CoveredDocument{std::move(id), statement.column<std::string>(1)});
              }
            });

        if (reinitialize) connection.execute(kDeletePatientNumbers, category_id, patient_id);
        if (covered.empty()) {
          connection.execute(kDeletePatientNumbers, category_id, patient_id);
          transaction.commit();
          return {};
        }

        // Stale numbers: the patient's numbered documents that are no longer covered. They are
        // found in memory and deleted by id, so the covered list never has to fit one statement.
        std::vector<std::string> stale;
        {
          Statement statement = connection.prepare(kNumberedDocuments);
          statement.bind_all(category_id, patient_id);
          while (statement.step()) {
            std::string id = statement.column<std::string>(0);
            if (!covered_ids.contains(id)) stale.push_back(std::move(id));
          }
        }
        for_each_id_chunk(std::span<const std::string>(stale),
                          [&](std::span<const std::string> chunk, std::string_view placeholders) {
                            Statement statement = connection.prepare(
                                std::string(kDeleteNumbersHead) + std::string(placeholders) + ")");
                            int index = 0;
                            statement.bind(++index, category_id);
                            for (const std::string& id : chunk) statement.bind(++index, id);
                            statement.execute();
                          });

        // Numbers in use by day, from each document's current date; a day met twice (after a
        // re-dating) keeps the smaller number.
        std::map<std::string, std::int64_t> numbers;
        std::int64_t highest = 0;
        {
          Statement statement = connection.prepare(kNumbersInUse);
          statement.bind_all(modifier, category_id, patient_id);
          while (statement.step()) {
            const auto number = statement.column<std::int64_t>(0);
            const auto day = statement.column<std::string>(1);
            auto [slot, inserted] = numbers.emplace(day, number);
            if (!inserted) slot->second = std::min(slot->second, number);
            highest = std::max(highest, number);
          }
        }

        // std::map and std::set order texts byte-wise, as the numbering requires.
        std::set<std::string> days;
        for (const CoveredDocument& document : covered) days.insert(document.day);
        for (const std::string& day : days) {
          if (!numbers.contains(day)) numbers.emplace(day, ++highest);
        }

        Statement store = connection.prepare(kStoreNumber);
        for (const CoveredDocument& document : covered) {
          store.reset();
          store.bind_all(document.id, category_id, numbers.at(document.day));
          store.execute();
        }
        transaction.commit();
        return records::TimeAssignResult{static_cast<std::int64_t>(days.size()),
                                         static_cast<std::int64_t>(covered.size())};
      });
}

records::TimeCategory create_category(Pool& pool, std::string_view name) {
  return with_database_site("time_repository::create_category", [&] {
    const std::string trimmed = category_name(name);
    const std::string id = util::new_uuid_v4();
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    if (connection.query_one<bool>(kNameTaken, trimmed, id)) throw_name_taken(trimmed);
    const auto order = connection.query_one<std::int64_t>(kNextOrder);
    write_name(connection, kInsertCategory, trimmed, id, trimmed, order);
    transaction.commit();
    return records::TimeCategory{id, trimmed, order, {}};
  });
}

void rename_category(Pool& pool, std::string_view category_id, std::string_view name) {
  return with_database_site("time_repository::rename_category", [&] {
    const std::string trimmed = category_name(name);
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    if (!connection.query_one<bool>(kCategoryExists, category_id))
      throw_category_not_found(category_id);
    if (connection.query_one<bool>(kNameTaken, trimmed, category_id)) throw_name_taken(trimmed);
    write_name(connection, kRenameCategory, trimmed, trimmed, category_id);
    transaction.commit();
  });
}

void delete_category(Pool& pool, std::string_view category_id) {
  return with_database_site("time_repository::delete_category", [&] {
    Connection connection = pool.acquire();
    if (connection.execute(kDeleteCategory, category_id) == 0)
      throw_category_not_found(category_id);
  });
}

void set_category_nodes(Pool& pool, std::string_view category_id,
                        std::span<const std::string> node_ids) {
  return with_database_site("time_repository::set_category_nodes", [&] {
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    if (!connection.query_one<bool>(kCategoryExists, category_id))
      throw_category_not_found(category_id);
    for (const std::string& node : node_ids) {
      const std::optional<std::string> scope =
          connection.query_optional<std::string>(kNodeScope, node);
      if (!scope) throw AppError::not_found(fmt::format("taxonomy node {}", node));
      if (*scope != "document") throw AppError::validation(kDocumentNodesOnlyMessage);
    }
    connection.execute(kDeleteLinks, category_id);
    for (const std::string& node : node_ids) connection.execute(kInsertLink, category_id, node);
    transaction.commit();
  });
}

}  // namespace keldrin::db::time_repository
