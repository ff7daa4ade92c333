#include "keldrin/core/templates/package_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <numeric>

namespace keldrin::templates {
namespace {

AppError failure() { return AppError::validation(std::string(kPhotoSlotFailure)); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct OutputEntry {
  bool compress = false;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t uncompressed_size = 0;
  std::span<const std::uint8_t> data;
  const std::string* name = nullptr;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

}  // namespace

std::vector<std::uint8_t> deflate_raw(std::span<const std::uint8_t> data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw failure();
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw failure();
  out.resize(produced);
  return out;
}

std::vector<std::uint8_t> write_template_package(const TemplatePackage& package,
                                                 const PackageChanges& changes) {
  const auto& entries = package.entries();
  const auto bytes = package.bytes();
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return entries[x].local_header_offset < entries[y].local_header_offset;
  });

  std::vector<OutputEntry> out_entries;
  out_entries.reserve(entries.size() + changes.additions.size());
  for (const std::size_t i : order) {
    const ZipEntry& e = entries[i];
    if (changes.removals.contains(e.name)) continue;
    OutputEntry o;
    o.name = &e.name;
    // Dates come from the local header: that is what tools that ignore the directory show.
    o.time = static_cast<std::uint16_t>(bytes[e.local_header_offset + 10] |
                                        (bytes[e.local_header_offset + 11] << 8));
    o.date = static_cast<std::uint16_t>(bytes[e.local_header_offset + 12] |
                                        (bytes[e.local_header_offset + 13] << 8));
    if (const auto it = changes.replacements.find(e.name); it != changes.replacements.end()) {
      o.compress = true;
      o.data = it->second;
    } else {
      o.method = e.method;
      o.crc = e.crc32;
      o.uncompressed_size = e.uncompressed_size;
      o.data = bytes.subspan(e.data_offset, e.compressed_size);
    }
    out_entries.push_back(o);
  }
  for (const auto& [name, content] : changes.additions) {
    OutputEntry o;
    o.compress = true;
    o.name = &name;
    o.time = 0x0000;
    o.date = 0x0021;  // 1 January 1980, the earliest date the format can hold
    o.data = content;
    out_entries.push_back(o);
  }

  std::vector<std::uint8_t> archive;
  archive.reserve(bytes.size() + 1024);
  std::vector<std::uint8_t> directory;
  for (const OutputEntry& o : out_entries) {
    std::vector<std::uint8_t> deflated;
    std::span<const std::uint8_t> data = o.data;
    std::uint16_t method = o.method;
    std::uint32_t crc = o.crc;
    std::uint64_t uncompressed = o.uncompressed_size;
    // A folder entry carries no data at all: even an empty deflate stream would make the
    // strict reader refuse the package we wrote.
    if (o.compress && o.name->ends_with('/') && o.data.empty()) {
      method = 0;
      crc = 0;
      uncompressed = 0;
    } else if (o.compress) {
      if (o.data.size() >= 0xFFFFFFFFu) throw failure();
      deflated = deflate_raw(o.data);
      data = deflated;
      method = 8;
      crc = static_cast<std::uint32_t>(crc32_z(0, o.data.data(), o.data.size()));
      uncompressed = o.data.size();
    }
    const std::string& name = *o.name;
    if (archive.size() >= 0xFFFFFFFFu || data.size() >= 0xFFFFFFFFu ||
        uncompressed >= 0xFFFFFFFFu || name.size() > 0xFFFF) {
      throw failure();
    }
    const bool utf8 = std::any_of(name.begin(), name.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const std::uint16_t flags = utf8 ? 0x0800 : 0;
    const std::uint16_t version = method == 8 ? 20 : 10;
    const auto offset = static_cast<std::uint32_t>(archive.size());

    put32(archive, 0x04034B50);
    put16(archive, version);
    put16(archive, flags);
    put16(archive, method);
    put16(archive, o.time);
    put16(archive, o.date);
    put32(archive, crc);
    put32(archive, static_cast<std::uint32_t>(data.size()));
    put32(archive, static_cast<std::uint32_t>(uncompressed));
    put16(archive, static_cast<std::uint16_t>(name.size()));
    put16(archive, 0);
    archive.insert(archive.end(), name.begin(), name.end());
    archive.insert(archive.end(), data.begin(), data.end());

    put32(directory, 0x02014B50);
    put16(directory, 20);
    put16(directory, version);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, o.time);
    put16(directory, o.date);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, static_cast<std::uint32_t>(uncompressed));
    put16(directory, static_cast<std::uint16_t>(name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, name.ends_with('/') ? 0x10 : 0);
    put32(directory, offset);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  if (out_entries.size() > 0xFFFF || archive.size() > 0xFFFFFFFFu || directory.size() > 0xFFFFFFFFu)
    throw failure();
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive.insert(archive.end(), directory.begin(), directory.end());
  put32(archive, 0x06054B50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<std::uint16_t>(out_entries.size()));
  put16(archive, static_cast<std::uint16_t>(out_entries.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directory_offset);
  put16(archive, 0);
  if (archive.size() > kMaxTemplateBytes) throw failure();
  return archive;
}

}  // namespace keldrin::templates
