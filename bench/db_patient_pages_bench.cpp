// Patient list pages in last-name order over 100,000 patients in a real encrypted vault:
// the first page (with its total), a page deep into the list (from a cursor), and pages
// narrowed by a quick filter, common and rare, plain and accented.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

constexpr int kPatients = 100'000;

const std::vector<std::string> kLastStems = {"M\u00fcller",
                                             "Schmidt",
                                             "Dvo\u0159\u00e1k",
                                             "Nguyen",
                                             "Garc\u00eda",
                                             "Rossi",
                                             "\u0110or\u0111evi\u0107",
                                             "Smith",
                                             "Andersson",
                                             "K\u00f6hler",
                                             "Lef\u00e8vre",
                                             "Novak",
                                             "O'Brien"};
const std::vector<std::string> kFirstNames = {"Anna",       "Zo\u00eb",    "Jos\u00e9", "Lukas",
                                              "Mia",        "No\u00e9mie", "Ivan",      "Sara",
                                              "Ren\u00e9e", "Tom",         "Elif",      "\u00c5sa"};

// One vault for every benchmark of this program, filled once.
class Vault {
 public:
  static Vault& get() {
    static Vault vault;
    return vault;
  }
  const std::shared_ptr<db::Pool>& pool() { return vault_.pool(); }

 private:
  Vault() {
    db::Connection connection = vault_.pool()->acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    db::Statement insert = connection.prepare(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, name_key) VALUES (?, ?, "
        "?, '1980-01-01', ?)");
    for (int i = 0; i < kPatients; ++i) {
      const std::string last = kLastStems[i % kLastStems.size()] + std::to_string(i / 97);
      const std::string& first = kFirstNames[(i / 7) % kFirstNames.size()];
      insert.reset();
      insert.bind_all(util::new_uuid_v4(), last, first, db::patient_name_key(last, first));
      insert.execute();
    }
    transaction.commit();
    connection.execute_batch("ANALYZE");
  }
  testing::TempVault vault_;
};

void BM_LastNameFirstPage(benchmark::State& state) {
  auto& pool = Vault::get().pool();
  records::PatientPageRequest request;
  request.limit = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(db::patient_repository::list_page(pool, request));
}
BENCHMARK(BM_LastNameFirstPage)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_LastNameDeepPage(benchmark::State& state) {
  auto& pool = Vault::get().pool();
  records::PatientPageRequest request;
  request.limit = 500;
  for (int i = 0; i < 100; ++i)
    request.cursor = db::patient_repository::list_page(pool, request).next_cursor;
  request.limit = 100;
  for (auto _ : state) benchmark::DoNotOptimize(db::patient_repository::list_page(pool, request));
}
BENCHMARK(BM_LastNameDeepPage)->Unit(benchmark::kMillisecond);

void BM_LastNameQuickFilter(benchmark::State& state, std::string filter) {
  auto& pool = Vault::get().pool();
  records::PatientPageRequest request;
  request.quick_filter = std::move(filter);
  std::size_t items = 0;
  for (auto _ : state) {
    auto page = db::patient_repository::list_page(pool, request);
    items = page.items.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK_CAPTURE(BM_LastNameQuickFilter, common_plain, std::string("an"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LastNameQuickFilter, accented, std::string("\u00fc"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LastNameQuickFilter, rare, std::string("dvorak1000"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LastNameQuickFilter, accent_refuses_most, std::string("\u00e9e"))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
