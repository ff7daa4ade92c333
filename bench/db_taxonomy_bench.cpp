// The taxonomy in a real encrypted vault: a settle after a move whose recount lands just
// under the 5000-row budget (closure rebuilt over the whole tree, then the changed
// categories recounted), the closure rebuild alone, and listing a 10,000-node tree.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

constexpr char kDocumentsRoot[] = "a0000000-0000-0000-0000-0000000000d3";
constexpr int kTreeNodes = 10'000;  // four levels of ten below the documents root, and more
// Tagged documents below the moved category: with the one stored row of the category it
// leaves, the settle's estimate is 4,901 of its 5,000 rows.
constexpr int kTaggedDocuments = 4'900;

void insert_node(db::Statement& insert, const std::string& id, const std::string& parent,
                 int order) {
  insert.reset();
  insert.bind_all(id, "node " + id, parent, kDocumentsRoot, order);
  insert.execute();
}

// One vault for every benchmark of this program, filled once.
class Vault {
 public:
  static Vault& get() {
    static Vault vault;
    return vault;
  }
  db::Pool& pool() { return *vault_.pool(); }

 private:
  Vault() {
    db::Connection c = vault_.pool()->acquire();
    db::Transaction transaction(c, db::TransactionBehavior::Immediate);
    db::Statement insert = c.prepare(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, display_order) "
        "VALUES (?, ?, ?, ?, 'document', ?)");
    // Breadth first: ten children per node until the tree holds kTreeNodes categories.
    std::vector<std::string> level = {kDocumentsRoot};
    int made = 0;
    while (made < kTreeNodes) {
      std::vector<std::string> next;
      for (const std::string& parent : level) {
        for (int child = 0; child < 10 && made < kTreeNodes; ++child) {
          const std::string id = "t" + std::to_string(made++);
          insert_node(insert, id, parent, 9 - child);
          next.push_back(id);
        }
      }
      level = std::move(next);
    }
    // The category that moves, with its tagged documents, below t0; the target t1.
    insert_node(insert, "mover", "t0", 0);
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES ('p', 'Doe', 'Jo', "
        "'1980-01-01')");
    db::Statement document = c.prepare(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, "
        "file_size, document_date, import_date, created_at, updated_at) "
        "VALUES (?1, 'p', 'a.jpg', ?1, 'jpg', 'image/jpeg', 1, '2024-01-01', '2024-01-01', '2024', "
        "'2024')");
    db::Statement tag =
        c.prepare("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, 'mover')");
    for (int i = 0; i < kTaggedDocuments; ++i) {
      const std::string id = "d" + std::to_string(i);
      document.reset();
      document.bind_all(id);
      document.execute();
      tag.reset();
      tag.bind_all(id);
      tag.execute();
    }
    transaction.commit();
    c.execute_batch("ANALYZE");
  }
  testing::TempVault vault_;
};

// Move and settle in one transaction, rolled back so that every iteration starts alike.
void BM_SettleNearRecountBudget(benchmark::State& state) {
  db::Connection c = Vault::get().pool().acquire();
  for (auto _ : state) {
    db::Transaction transaction(c, db::TransactionBehavior::Immediate);
    c.execute("UPDATE taxonomy_nodes SET parent_id = 't1' WHERE id = 'mover'");
    const db::SettleOutcome outcome = db::rebuild_taxonomy_closure(c, db::SETTLE_RECOUNT_BUDGET);
    if (outcome.switched_off || outcome.recounted_nodes.empty())
      state.SkipWithError("the settle did not recount");
    benchmark::DoNotOptimize(outcome);
    state.counters["estimated_rows"] = static_cast<double>(outcome.estimated_rows);
    transaction.rollback();
  }
}
BENCHMARK(BM_SettleNearRecountBudget)->Unit(benchmark::kMillisecond);

void BM_RebuildClosure10kNodes(benchmark::State& state) {
  db::Connection c = Vault::get().pool().acquire();
  for (auto _ : state) {
    db::Transaction transaction(c, db::TransactionBehavior::Immediate);
    benchmark::DoNotOptimize(db::tag_stats::rebuild_closure(c));
    transaction.rollback();
  }
}
BENCHMARK(BM_RebuildClosure10kNodes)->Unit(benchmark::kMillisecond);

void BM_ListTree10kNodes(benchmark::State& state) {
  db::Pool& pool = Vault::get().pool();
  for (auto _ : state) {
    const std::vector<records::TaxNode> forest = db::taxonomy_node_repository::list(pool);
    benchmark::DoNotOptimize(forest.data());
  }
}
BENCHMARK(BM_ListTree10kNodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
