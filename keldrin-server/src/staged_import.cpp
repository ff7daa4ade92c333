#include "keldrin/core/records/import.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/server/staging.hpp"

namespace keldrin::server {
namespace {

// 9999-12-31T23:59:59.999Z: the last instant a calendar date of four digits can name.
constexpr std::int64_t kLastMillisecondOf9999 = 253'402'300'799'999;

}  // namespace

std::vector<records::StagedUploadItem> staged_import_items(const StagedUpload& staged,
                                                           const std::vector<UploadFile>& files) {
  std::vector<records::StagedUploadItem> items;
  const std::size_t count = std::min(staged.files.size(), files.size());
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::filesystem::path& path = staged.files[i];
    const std::string name = path.filename().string();
    records::StagedUploadItem item;
    item.path = path.string();
    item.file_name = name.empty() || !util::is_valid_utf8(name) ? "unknown" : name;
    const auto& modified = files[i].modified_ms;
    // A time past 9999 is no source date the import can keep.
    if (modified && *modified <= kLastMillisecondOf9999) {
      item.source_modified_ms = modified;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace keldrin::server
