// A patient's gallery in a real encrypted vault: one patient with 50,000 documents among
// other patients' documents. The first page (with its total count), a page deep into the
// gallery from a cursor, and the largest page size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

constexpr int kGalleryDocuments = 50'000;
constexpr int kOtherPatients = 200;
constexpr int kDocumentsPerOtherPatient = 100;

// One vault for every benchmark of this program, filled once.
class Vault {
 public:
  static Vault& get() {
    static Vault vault;
    return vault;
  }
  const std::shared_ptr<db::Pool>& pool() { return vault_.pool(); }
  const std::string& patient() const { return patient_; }

 private:
  Vault() {
    db::Connection connection = vault_.pool()->acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    const auto start = *util::parse_utc_millis("2015-01-01T08:00:00.000Z");
    auto add = [&](const std::string& patient_id, int i) {
      db::NewDocument d;
      d.patient_id = patient_id;
      d.original_filename = "IMG_" + std::to_string(i) + ".jpg";
      d.stored_filename = util::new_uuid_v4() + ".jpg";
      d.file_type = "jpg";
      d.mime_type = "image/jpeg";
      // Several pictures per visit: many documents share a date, as in a real gallery.
      d.document_date = util::format_utc_millis(start + std::chrono::hours(24 * (i / 8)));
      d.import_date = d.document_date;
      d.thumbnail_filename = d.stored_filename + ".thumb.jpg";
      d.file_size = 2'000'000;
      db::document_repository::create(connection, util::new_uuid_v4(), d, std::nullopt);
    };
    auto add_patient = [&] {
      const std::string id = util::new_uuid_v4();
      connection.execute(
          "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
          "'1980-01-01')",
          id);
      return id;
    };
    patient_ = add_patient();
    for (int i = 0; i < kGalleryDocuments; ++i) add(patient_, i);
    for (int p = 0; p < kOtherPatients; ++p) {
      const std::string other = add_patient();
      for (int i = 0; i < kDocumentsPerOtherPatient; ++i) add(other, i);
    }
    transaction.commit();
    connection.execute_batch("ANALYZE");
  }
  testing::TempVault vault_;
  std::string patient_;
};

void BM_GalleryFirstPage(benchmark::State& state) {
  Vault& vault = Vault::get();
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        db::document_repository::list_page(vault.pool(), vault.patient(), std::nullopt, limit));
  }
}
BENCHMARK(BM_GalleryFirstPage)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// From the cursor of the 25,000th document: only the index range after it is read, and
// no count.
void BM_GalleryDeepPage(benchmark::State& state) {
  Vault& vault = Vault::get();
  std::optional<std::string> cursor;
  for (int i = 0; i < 50; ++i) {
    cursor =
        db::document_repository::list_page(vault.pool(), vault.patient(), cursor, 500).next_cursor;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        db::document_repository::list_page(vault.pool(), vault.patient(), cursor, 100));
  }
}
BENCHMARK(BM_GalleryDeepPage)->Unit(benchmark::kMillisecond);

void BM_GalleryCount(benchmark::State& state) {
  Vault& vault = Vault::get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        db::document_repository::count_for_patient(vault.pool(), vault.patient()));
  }
}
BENCHMARK(BM_GalleryCount)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
