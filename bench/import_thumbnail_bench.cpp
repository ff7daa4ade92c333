// Thumbnail and preview of a 24-megapixel JPEG, as the import makes them: decode under the
// caps, Lanczos3 to 256 and to 1600, JPEG quality 75, sealed writes. The baseline is the image
// library's own shrink-on-load thumbnailer (what its `vipsthumbnail` tool runs) on the same
// bytes, without the writes. Peak resident memory is reported as a counter.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <array>
#include <vector>

#include "import/vips_session.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/util/random.hpp"
#include "temp_dir.hpp"

namespace {

using namespace keldrin;

const std::vector<std::uint8_t>& photo_24mp() {
  static const std::vector<std::uint8_t> jpeg = [] {
    import::Image img;
    img.width = 6000, img.height = 4000, img.bands = 3;
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    for (std::uint32_t y = 0; y < img.height; ++y)
      for (std::uint32_t x = 0; x < img.width; ++x) {
        std::uint8_t* p = img.at(x, y);
        p[0] = static_cast<std::uint8_t>(x / 24), p[1] = static_cast<std::uint8_t>(y / 16),
        p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      }
    return import::encode_image(img, import::ImageFormat::Jpeg, 90);
  }();
  return jpeg;
}

storage::FileKeySet keys() {
  std::array<std::uint8_t, db::Key32::kSize> bytes{};
  util::fill_random(bytes);
  storage::FileKeySet k;
  k.current = db::Key32(bytes);
  return k;
}

void report_peak(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ThumbnailAndPreview24MP(benchmark::State& state) {
  const auto& jpeg = photo_24mp();
  keldrin::testing::TempDir dir("keldrin-bench-thumb");
  const auto k = keys();
  for (auto _ : state) {
    const import::Image image = import::decode_image_bytes(jpeg);
    benchmark::DoNotOptimize(import::write_thumbnail(image, dir.path(), "photo.jpg", &k));
    benchmark::DoNotOptimize(import::generate_preview(image, dir.path(), "photo.jpg", &k));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jpeg.size()));
  report_peak(state);
}
BENCHMARK(BM_ThumbnailAndPreview24MP)->Unit(benchmark::kMillisecond);

// The same two outputs from a decode at the reduced scale the preview still allows.
void BM_ThumbnailAndPreviewShrunk24MP(benchmark::State& state) {
  const auto& jpeg = photo_24mp();
  keldrin::testing::TempDir dir("keldrin-bench-thumb");
  const auto k = keys();
  for (auto _ : state) {
    const import::Image image = import::decode_image_bytes_for_box(jpeg, import::kPreviewSide + 1);
    benchmark::DoNotOptimize(import::write_thumbnail(image, dir.path(), "photo.jpg", &k));
    benchmark::DoNotOptimize(import::generate_preview(image, dir.path(), "photo.jpg", &k));
  }
  report_peak(state);
}
BENCHMARK(BM_ThumbnailAndPreviewShrunk24MP)->Unit(benchmark::kMillisecond);

// The thumbnail alone from stored-file bytes, as a backfill makes it.
void BM_ThumbnailOnly24MP(benchmark::State& state) {
  const auto& jpeg = photo_24mp();
  keldrin::testing::TempDir dir("keldrin-bench-thumb");
  const auto k = keys();
  for (auto _ : state) {
    const import::Image image =
        import::decode_image_bytes_for_box(jpeg, import::kThumbnailSide + 1);
    benchmark::DoNotOptimize(import::write_thumbnail(image, dir.path(), "photo.jpg", &k));
  }
  report_peak(state);
}
BENCHMARK(BM_ThumbnailOnly24MP)->Unit(benchmark::kMillisecond);

// The decode alone: how much of the import's cost is the full-size decode.
void BM_Decode24MP(benchmark::State& state) {
  const auto& jpeg = photo_24mp();
  for (auto _ : state) benchmark::DoNotOptimize(import::decode_image_bytes(jpeg));
  report_peak(state);
}
BENCHMARK(BM_Decode24MP)->Unit(benchmark::kMillisecond);

void BM_LibraryThumbnailer24MP(benchmark::State& state) {
  const auto& jpeg = photo_24mp();
  import::detail::ensure_vips();
  for (auto _ : state) {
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
  report_peak(state);
}
BENCHMARK(BM_LibraryThumbnailer24MP)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
