// Both searches over a real encrypted vault: the first page (with its totals) and a deep
// page, and a one-node tag search with and without the stored tag totals, beside
// hand-written queries over the same indexes as the yardstick.
//
// Size: KELDRIN_BENCH_SEARCH_PATIENTS patients (default 5,000, so that the program runs in
// about a minute) with ten documents each, dated on the day of their import (336 days, so
// that many documents share a date); set it to 100000 for the 100k / 1M measurement.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

constexpr char kDocumentsRoot[] = "a0000000-0000-0000-0000-0000000000d3";
constexpr int kDocumentsPerPatient = 10;

int patient_count() {
  const char* text = std::getenv("KELDRIN_BENCH_SEARCH_PATIENTS");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : 5000;
}

const std::vector<std::string> kLastStems = {
    "M\u00fcller", "Schmidt",     "Nguyen", "Garc\u00eda", "Rossi", "\u0110or\u0111evi\u0107",
    "Smith",       "K\u00f6hler", "O'Brien"};
const std::vector<std::string> kFirstNames = {"Anna", "Zo\u00eb", "Jos\u00e9", "Lukas",
                                              "Mia",  "Ivan",     "Sara"};

class Vault {
 public:
  static Vault& get() {
    static Vault vault;
    return vault;
  }
  const std::shared_ptr<db::Pool>& pool() { return vault_.pool(); }
  db::SearchRepository repository() {
    db::SearchRepository repository;
    repository.pool = vault_.pool();
    return repository;
  }

 private:
  Vault() {
    const int patients = patient_count();
    db::Connection c = vault_.pool()->acquire();
    db::Transaction tx(c, db::TransactionBehavior::Immediate);
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('scan', 'Scan', ?, "
        "'document', "
        "'document')",
        std::string_view(kDocumentsRoot));
    c.execute(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('scan-3d', '3D', "
        "'scan', "
        "'document', 'document')");
    db::Statement patient = c.prepare(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, name_key) VALUES (?, ?, "
        "?, '1980-01-01', ?)");
    db::Statement document = c.prepare(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, "
        "document_date, import_date, created_at, updated_at) VALUES (?1, ?2, 'a.jpg', ?1, 'jpg', "
        "'image/jpeg', 1, "
        "?3, ?3, ?3, ?3)");
    db::Statement tag =
        c.prepare("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, ?)");
    for (int i = 0; i < patients; ++i) {
      const std::string id = fmt::format("p{:07}", i);
      const std::string last = kLastStems[i % kLastStems.size()] + std::to_string(i / 97);
      const std::string& first = kFirstNames[(i / 7) % kFirstNames.size()];
      patient.reset();
      patient.bind_all(id, last, first, db::patient_name_key(last, first));
      patient.execute();
      for (int d = 0; d < kDocumentsPerPatient; ++d) {
        const std::string doc = fmt::format("{}-{}", id, d);
        document.reset();
        document.bind_all(doc, id, fmt::format("2023-{:02}-{:02}", 1 + d, 1 + i % 28));
        document.execute();
        // One patient in eight has a scan; a third of its documents are tagged.
        if (i % 8 == 0 && d % 3 == 0) {
          tag.reset();
          tag.bind_all(doc, std::string(d == 0 ? "scan" : "scan-3d"));
          tag.execute();
        }
      }
    }
    tx.commit();
    c.execute_batch("ANALYZE");
  }
  testing::TempVault vault_;
};

void set_stored_counts(bool on) {
  db::Connection c = Vault::get().pool()->acquire();
  c.execute("UPDATE tag_stats_state SET valid = ? WHERE id = 1", on ? 1 : 0);
}

void BM_SearchFirstPage(benchmark::State& state) {
  const db::SearchRepository repository = Vault::get().repository();
  records::SearchRequest request;
  request.limit = 100;
  for (auto _ : state)
    benchmark::DoNotOptimize(db::search_repository::search_patients(repository, request));
}
BENCHMARK(BM_SearchFirstPage)->Unit(benchmark::kMillisecond);

void BM_SearchDeepPage(benchmark::State& state) {
  const db::SearchRepository repository = Vault::get().repository();
  records::SearchRequest request;
  request.limit = 200;
  const int pages = patient_count() / 2 / 200;
  for (int i = 0; i < pages; ++i)
    request.cursor = db::search_repository::search_patients(repository, request).next_cursor;
  request.limit = 100;
  for (auto _ : state)
    benchmark::DoNotOptimize(db::search_repository::search_patients(repository, request));
}
BENCHMARK(BM_SearchDeepPage)->Unit(benchmark::kMillisecond);

void BM_TagSearchFirstPage(benchmark::State& state) {
  set_stored_counts(state.range(0) != 0);
  const db::SearchRepository repository = Vault::get().repository();
  records::SearchRequest request;
  request.limit = 100;
  request.document_taxonomy_node_ids = {"scan"};
  for (auto _ : state)
    benchmark::DoNotOptimize(db::search_repository::search_patients(repository, request));
  set_stored_counts(true);
}
BENCHMARK(BM_TagSearchFirstPage)
    ->ArgName("stored_counts")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_DocumentSearchFirstPage(benchmark::State& state) {
  const db::SearchRepository repository = Vault::get().repository();
  records::SearchRequest request;
  request.limit = 100;
  request.sort = "documentDate";
  request.sort_dir = records::SortDir::Desc;
  for (auto _ : state)
    benchmark::DoNotOptimize(db::search_repository::search_documents(repository, request));
}
BENCHMARK(BM_DocumentSearchFirstPage)->Unit(benchmark::kMillisecond);

// Half-way down the documents, in the default order (by patient name) and in date order,
// where a page continues inside a date that many documents share.
void BM_DocumentSearchDeepPage(benchmark::State& state) {
  const db::SearchRepository repository = Vault::get().repository();
  records::SearchRequest request;
  request.limit = 200;
  if (state.range(0) != 0) {
    request.sort = "documentDate";
    request.sort_dir = records::SortDir::Desc;
  }
  const int pages = patient_count() * kDocumentsPerPatient / 2 / 200;
  for (int i = 0; i < pages; ++i) {
    request.cursor = db::search_repository::search_documents(repository, request).next_cursor;
  }
  request.limit = 100;
  for (auto _ : state)
    benchmark::DoNotOptimize(db::search_repository::search_documents(repository, request));
}
BENCHMARK(BM_DocumentSearchDeepPage)
    ->ArgName("date_order")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_TagDocumentSearchFirstPage(benchmark::State& state) {
  set_stored_counts(state.range(0) != 0);
  const db::SearchRepository repository = Vault::get().repository();
  records::SearchRequest request;
  request.limit = 100;
  request.sort = "documentDate";
  request.sort_dir = records::SortDir::Desc;
  request.document_taxonomy_node_ids = {"scan"};
  for (auto _ : state)
    benchmark::DoNotOptimize(db::search_repository::search_documents(repository, request));
  set_stored_counts(true);
}
BENCHMARK(BM_TagDocumentSearchFirstPage)
    ->ArgName("stored_counts")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// Yardsticks: one hand-written statement over the index the search walks, plus its count on
// a first page.
void BM_HandWrittenFirstPage(benchmark::State& state) {
  Vault::get();  // built outside the timed loop when this one runs first
  for (auto _ : state) {
    db::Connection c = Vault::get().pool()->acquire();
    db::Statement page = c.prepare(
        "SELECT p.id, p.last_name, p.first_name FROM patients p ORDER BY p.name_key, p.id LIMIT "
        "101");
    int rows = 0;
    while (page.step()) ++rows;
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(c.query_one<std::int64_t>("SELECT COUNT(*) FROM patients"));
  }
}
BENCHMARK(BM_HandWrittenFirstPage)->Unit(benchmark::kMillisecond);

void BM_HandWrittenTagPage(benchmark::State& state) {
  for (auto _ : state) {
    db::Connection c = Vault::get().pool()->acquire();
    db::Statement page = c.prepare(
        "SELECT p.id, p.last_name, p.first_name FROM patients p WHERE p.id IN (SELECT d.patient_id "
        "FROM documents d "
        "WHERE d.id IN (SELECT document_id FROM document_taxonomy WHERE node_id IN ('scan', "
        "'scan-3d'))) ORDER BY "
        "p.name_key, p.id LIMIT 101");
    int rows = 0;
    while (page.step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HandWrittenTagPage)->Unit(benchmark::kMillisecond);

// A page after the key of the row half-way down an order of two text keys, where the deep
// pages of the search start: `middle_sql` finds that key from an OFFSET, `page_sql` reads on.
void hand_written_deep_page(benchmark::State& state, const char* middle_sql, int rows,
                            const char* page_sql) {
  std::pair<std::string, std::string> key;
  {
    db::Connection c = Vault::get().pool()->acquire();
    db::Statement find = c.prepare(middle_sql);
    find.bind_all(static_cast<std::int64_t>(rows / 2));
    find.step();
    key = {find.column<std::string>(0), find.column<std::string>(1)};
  }
  for (auto _ : state) {
    db::Connection c = Vault::get().pool()->acquire();
    db::Statement page = c.prepare(page_sql);
    page.bind_all(key.first, key.second);
    int read = 0;
    while (page.step()) ++read;
    benchmark::DoNotOptimize(read);
  }
}

void BM_HandWrittenDeepPage(benchmark::State& state) {
  hand_written_deep_page(
      state, "SELECT name_key, id FROM patients ORDER BY name_key, id LIMIT 1 OFFSET ?",
      patient_count(),
      "SELECT p.id, p.last_name, p.first_name FROM patients p WHERE (p.name_key, p.id) > (?, ?) "
      "ORDER BY p.name_key, p.id LIMIT 101");
}
BENCHMARK(BM_HandWrittenDeepPage)->Unit(benchmark::kMillisecond);

void BM_HandWrittenDocumentFirstPage(benchmark::State& state) {
  Vault::get();
  for (auto _ : state) {
    db::Connection c = Vault::get().pool()->acquire();
    db::Statement page = c.prepare(
        "SELECT d.id, d.patient_id, d.document_date FROM documents d ORDER BY d.document_date "
        "DESC, "
        "d.id DESC LIMIT 101");
    int rows = 0;
    while (page.step()) ++rows;
    benchmark::DoNotOptimize(rows);
    db::Statement count = c.prepare("SELECT COUNT(*), COUNT(DISTINCT patient_id) FROM documents");
    count.step();
    benchmark::DoNotOptimize(count.column<std::int64_t>(1));
  }
}
BENCHMARK(BM_HandWrittenDocumentFirstPage)->Unit(benchmark::kMillisecond);

void BM_HandWrittenDocumentDeepPage(benchmark::State& state) {
  hand_written_deep_page(
      state,
      "SELECT document_date, id FROM documents ORDER BY document_date DESC, id DESC LIMIT 1 "
      "OFFSET ?",
      patient_count() * kDocumentsPerPatient,
      "SELECT d.id, d.patient_id, d.document_date FROM documents d WHERE (d.document_date, d.id) "
      "< (?, ?) ORDER BY d.document_date DESC, d.id DESC LIMIT 101");
}
BENCHMARK(BM_HandWrittenDocumentDeepPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
