// One list page read with a keyset cursor versus the same page read with OFFSET, at the
// start, the middle and the end of a long list, in a real encrypted vault. The list is the
// patients in creation order (created_at, id), which idx_patients_created_at serves.
//
// A keyset page costs one index seek and the page's rows wherever it lies; an OFFSET page
// walks every row before it, so its cost grows with the depth.
//
// Rows: 100,000 by default. For the full-size run set KELDRIN_BENCH_KEYSET_ROWS:
//   KELDRIN_BENCH_KEYSET_ROWS=1000000 ./build/bench/db_keyset_bench
// (building a million rows takes a minute or so before the first figure appears).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

constexpr std::int64_t kDefaultRows = 100'000;
constexpr std::uint32_t kPageSize = 100;
constexpr char kListKey[] = "bench:patients:createdAt:asc";

std::int64_t row_count() {
  const char* text = std::getenv("KELDRIN_BENCH_KEYSET_ROWS");
  if (text == nullptr || *text == '\0') return kDefaultRows;
  const long long rows = std::atoll(text);
  return rows > kPageSize ? rows : kDefaultRows;
}

const std::vector<db::SortKey>& page_order() {
  static const std::vector<db::SortKey> keys = {{"p.created_at", false}, {"p.id", false}};
  return keys;
}

// One vault for every benchmark of this program, filled once.
class Vault {
 public:
  static Vault& get() {
    static Vault vault;
    return vault;
  }
  const std::shared_ptr<db::Pool>& pool() { return vault_.pool(); }
  std::int64_t rows() const { return rows_; }

 private:
  Vault() : rows_(row_count()) {
    db::Connection connection = vault_.pool()->acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    db::Statement insert = connection.prepare(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, created_at) "
        "VALUES (?, ?, 'Jo', '1980-01-01', ?)");
    for (std::int64_t i = 0; i < rows_; ++i) {
      // Ten patients per second of creation time, so that equal first keys are common and
      // the id decides between them.
      const std::int64_t second = i / 10;
      const std::string created_at =
          fmt::format("2020-01-{:02}T{:02}:{:02}:{:02}.000Z", 1 + second / 86400 % 28,
                      second / 3600 % 24, second / 60 % 60, second % 60);
      insert.reset();
      insert.bind_all(util::new_uuid_v4(), "Patient" + std::to_string(i), created_at);
      insert.execute();
    }
    transaction.commit();
    connection.execute_batch("ANALYZE");
  }
  testing::TempVault vault_;
  std::int64_t rows_;
};

std::int64_t depth_of(const benchmark::State& state) {
  const std::int64_t rows = Vault::get().rows();
  return std::min<std::int64_t>(rows * state.range(0) / 100, rows - kPageSize - 1);
}

// The cursor a client would hold after reading down to `depth` rows.
std::string cursor_at(db::Connection& connection, std::int64_t depth) {
  db::Statement row = connection.prepare(
      "SELECT p.created_at, p.id FROM patients AS p ORDER BY p.created_at ASC, p.id ASC LIMIT 1 "
      "OFFSET ?");
  row.bind(1, depth);
  row.step();
  return db::page_cursor_encode(kListKey, {row.column<std::string>(0), row.column<std::string>(1)});
}

void BM_KeysetPage(benchmark::State& state) {
  auto& pool = Vault::get().pool();
  db::Connection connection = pool->acquire();
  const std::string cursor = cursor_at(connection, depth_of(state));
  const std::vector<db::SqlArgKind> kinds = {db::SqlArgKind::Text, db::SqlArgKind::Text};
  {
    // Both ways must read the same page, or the figures compare different work.
    const std::vector<db::SqlArg> values = db::page_cursor_decode(kListKey, cursor, kinds);
    const db::KeysetCondition condition = db::keyset_page_condition(page_order(), values);
    db::Statement first =
        connection.prepare("SELECT p.id FROM patients AS p WHERE " + condition.sql + " ORDER BY " +
                           db::order_by_clause(page_order()) + " LIMIT 1");
    db::bind_search_arguments(first, 1, condition.args);
    first.step();
    db::Statement expected =
        connection.prepare("SELECT p.id FROM patients AS p ORDER BY " +
                           db::order_by_clause(page_order()) + " LIMIT 1 OFFSET ?");
    expected.bind(1, depth_of(state) + 1);
    expected.step();
    if (first.column<std::string>(0) != expected.column<std::string>(0)) {
      state.SkipWithError("the keyset page does not start where the OFFSET page does");
      return;
    }
  }
  std::size_t items = 0;
  for (auto _ : state) {
    const std::vector<db::SqlArg> values = db::page_cursor_decode(kListKey, cursor, kinds);
    const db::KeysetCondition condition = db::keyset_page_condition(page_order(), values);
    db::Statement page = connection.prepare(
        "SELECT p.id, p.last_name, p.created_at FROM patients AS p WHERE " + condition.sql +
        " ORDER BY " + db::order_by_clause(page_order()) + " LIMIT ?");
    const int next = db::bind_search_arguments(page, 1, condition.args);
    page.bind(next, static_cast<std::int64_t>(kPageSize + 1));
    std::vector<db::SqlArg> last;
    items = 0;
    while (page.step() && items < kPageSize) {
      ++items;
      last = {page.column<std::string>(2), page.column<std::string>(0)};
    }
    benchmark::DoNotOptimize(db::page_cursor_encode(kListKey, last));
  }
  state.counters["depth"] = static_cast<double>(depth_of(state));
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_KeysetPage)->Arg(0)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

void BM_OffsetPage(benchmark::State& state) {
  auto& pool = Vault::get().pool();
  db::Connection connection = pool->acquire();
  const std::int64_t depth = depth_of(state);
  std::size_t items = 0;
  for (auto _ : state) {
    db::Statement page =
        connection.prepare("SELECT p.id, p.last_name, p.created_at FROM patients AS p ORDER BY " +
                           db::order_by_clause(page_order()) + " LIMIT ? OFFSET ?");
    page.bind(1, static_cast<std::int64_t>(kPageSize));
    page.bind(2, depth + 1);
    items = 0;
    while (page.step()) ++items;
    benchmark::DoNotOptimize(items);
  }
  state.counters["depth"] = static_cast<double>(depth);
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_OffsetPage)->Arg(0)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
