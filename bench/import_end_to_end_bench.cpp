// One 24-megapixel JPEG imported end to end, as a pasted or posted photo is: checked, sealed
// into the patient's originals, proven by reading it back, decoded for its thumbnail and
// preview, and recorded as a document row, in a real encrypted vault. One iteration is one
// file, so the time per iteration is the time per file. Wall time is measured: the image
// library decodes and resizes on its own worker threads, which the main thread's CPU time misses.
// The baseline is the image library's own shrink-on-load thumbnailer on the same bytes, which
// stores and proves nothing.
//
// Peak resident memory is reported per benchmark: the high-water mark is reset before each
// one where the kernel allows it, so a later benchmark does not inherit an earlier peak.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "import/vips_session.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/persist_bytes.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

// Distinct photos so that no cache or identical-content shortcut flatters the figures.
constexpr int kPhotoCount = 3;

std::vector<std::uint8_t> make_photo(int seed) {
  import::Image img;
  img.width = 6000, img.height = 4000, img.bands = 3;
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      std::uint8_t* p = img.at(x, y);
      p[0] = static_cast<std::uint8_t>(x / 24 + seed * 40);
      p[1] = static_cast<std::uint8_t>(y / 16 + seed * 17);
      p[2] = static_cast<std::uint8_t>(((x * (seed + 1)) ^ y) & 0xFF);
    }
  return import::encode_image(img, import::ImageFormat::Jpeg, 90);
}

const std::vector<std::vector<std::uint8_t>>& photos() {
  static const std::vector<std::vector<std::uint8_t>> all = [] {
    std::vector<std::vector<std::uint8_t>> v;
    for (int i = 0; i < kPhotoCount; ++i) v.push_back(make_photo(i));
    return v;
  }();
  return all;
}

std::int64_t total_bytes(std::int64_t iterations) {
  std::int64_t sum = 0;
  for (std::int64_t i = 0; i < iterations; ++i)
    sum += static_cast<std::int64_t>(photos()[static_cast<std::size_t>(i % kPhotoCount)].size());
  return sum;
}

void BM_ImportEndToEnd24MP(benchmark::State& state) {
  const auto& all = photos();
  keldrin::testing::TempVault vault;
  const std::string patient = util::new_uuid_v4();
  {
    db::Connection c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
        "'1980-01-01')",
        patient);
  }
  const auto k = bench::random_file_keys();
  const import::PictureSteps steps = import::default_picture_steps();
  bench::reset_peak();
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    import::PersistRequest request;
    request.pool = vault.pool();
    request.data_folder = vault.data_folder();
    request.keys = &k;
    request.patient_id = patient;
    request.bytes = all[next++ % all.size()];
    request.file_name = "photo.jpg";
    request.supported_types_only = true;
    state.ResumeTiming();
    const records::Document doc = import::persist_bytes(std::move(request), steps);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(total_bytes(state.iterations()));
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_ImportEndToEnd24MP)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_LibraryThumbnailBuffer24MP(benchmark::State& state) {
  const auto& all = photos();
  import::detail::ensure_vips();
  bench::reset_peak();
  std::size_t next = 0;
  for (auto _ : state) {
    auto& jpeg = all[next++ % all.size()];
    VipsImage* out = nullptr;
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(jpeg.data()), jpeg.size(), &out, 256,
                              nullptr) != 0) {
      state.SkipWithError("thumbnail failed");
      break;
    }
    void* buf = nullptr;
    std::size_t len = 0;
    vips_jpegsave_buffer(out, &buf, &len, "Q", 75, nullptr);
    g_free(buf);
    g_object_unref(out);
  }
  state.SetBytesProcessed(total_bytes(state.iterations()));
  state.counters["peak_rss_mib"] = bench::peak_rss_mib();
}
BENCHMARK(BM_LibraryThumbnailBuffer24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
