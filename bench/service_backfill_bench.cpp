// Backfill throughput on a real encrypted vault: one preview pass over 64 pending pictures
// (2000 x 1500 JPEGs: decrypt, decode, scale to 1600, encode, seal, record) and one
// orientation sweep over 64 pictures whose EXIF turn must be neutralised (probe, raw
// thumbnail, patched original, record). Items are pictures per second.

#include <benchmark/benchmark.h>

#include "../keldrin-core/tests/import_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/backfills.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"
#include "service_vault.hpp"

namespace {

using namespace keldrin;
using namespace std::chrono_literals;

constexpr int kPictures = 64;

// kPictures documents of one patient holding `jpeg`, each row then changed by `mark`.
void store_pictures(testing::ServiceVault& vault, const std::vector<std::uint8_t>& jpeg,
                    const char* mark) {
  const auto patient = testing::make_patient(vault.service());
  for (int i = 0; i < kPictures; ++i) {
    const auto doc =
        testing::store_document(vault, patient.id, "p" + std::to_string(i) + ".jpg", jpeg);
    auto connection = vault.vault().pool()->acquire();
    connection.execute(std::string("UPDATE documents SET ") + mark + " WHERE id = ?", doc.id);
  }
}

void BM_PreviewPass(benchmark::State& state) {
  const auto jpeg =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(2000, 1500, 3), 1);
  for (auto _ : state) {
    state.PauseTiming();
    testing::ServiceVault vault;
    store_pictures(vault, jpeg, "preview_state = 0");
    util::ShutdownSignal stop;
    state.ResumeTiming();
    const auto counters = service::run_preview_pass(vault.service(), 0ms, stop);
    benchmark::DoNotOptimize(counters.generated);
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_PreviewPass)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OrientationSweep(benchmark::State& state) {
  const auto jpeg =
      import::testing::jpeg_with_orientation(import::testing::pattern_image(1200, 900, 3), 6);
  for (auto _ : state) {
    state.PauseTiming();
    testing::ServiceVault vault;
    store_pictures(vault, jpeg, "thumb_pipeline = 0");
    state.ResumeTiming();
    const auto counters = service::run_thumbnail_exif_backfill(vault.service(), 0ms);
    benchmark::DoNotOptimize(counters.regenerated);
  }
  state.SetItemsProcessed(state.iterations() * kPictures);
}
BENCHMARK(BM_OrientationSweep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
