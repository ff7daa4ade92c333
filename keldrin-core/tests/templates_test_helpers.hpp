#pragma once
// Small zip archives built and read byte by byte for the template tests, independent of the
// package reader and writer under test: fixtures are built here, results are read back here.

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::testing {

struct FixtureEntry {
  std::string name;
  std::string content;
  bool deflate = true;
  std::uint16_t time = 0x6A5B;  // some time of day other than midnight
  std::uint16_t date = 0x5A71;  // some date other than 1 January 1980
};

inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}
inline std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) |
         (static_cast<std::uint32_t>(get16(b, at + 2)) << 16);
}

inline std::vector<std::uint8_t> raw_deflate(std::string_view data, int level = 9) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

inline std::string raw_inflate(const std::uint8_t* data, std::size_t size, std::size_t expected) {
  std::string out(expected, '\0');
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate failed");
  return out;
}

inline std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Entries are written in the given order; `directory_order` (indices) may list them in
// another order in the central directory.
inline std::vector<std::uint8_t> make_zip(const std::vector<FixtureEntry>& entries,
                                          std::vector<std::size_t> directory_order = {}) {
  if (directory_order.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) directory_order.push_back(i);
  }
  std::vector<std::uint8_t> out;
  std::vector<std::vector<std::uint8_t>> records(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FixtureEntry& e = entries[i];
    // Folder entries are stored: a deflated empty stream still has two bytes of data.
    const bool deflate = e.deflate && !(e.name.ends_with('/') && e.content.empty());
    const std::vector<std::uint8_t> data =
        deflate ? raw_deflate(e.content)
                : std::vector<std::uint8_t>(e.content.begin(), e.content.end());
    const std::uint16_t method = deflate ? 8 : 0;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put16(out, e.time);
    put16(out, e.date);
    put32(out, crc_of(e.content));
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(e.content.size()));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), data.begin(), data.end());
    auto& r = records[i];
    put32(r, 0x02014B50);
    put16(r, 20);
    put16(r, 20);
    put16(r, 0);
    put16(r, method);
    put16(r, e.time);
    put16(r, e.date);
    put32(r, crc_of(e.content));
    put32(r, static_cast<std::uint32_t>(data.size()));
    put32(r, static_cast<std::uint32_t>(e.content.size()));
    put16(r, static_cast<std::uint16_t>(e.name.size()));
    put16(r, 0);
    put16(r, 0);
    put16(r, 0);
    put16(r, 0);
    put32(r, e.name.ends_with('/') ? 0x10 : 0);
    put32(r, offset);
    r.insert(r.end(), e.name.begin(), e.name.end());
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  for (const std::size_t i : directory_order)
    out.insert(out.end(), records[i].begin(), records[i].end());
  const std::uint32_t cd_size = static_cast<std::uint32_t>(out.size()) - cd_offset;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(directory_order.size()));
  put16(out, static_cast<std::uint16_t>(directory_order.size()));
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// One entry of an archive as it stands in its bytes.
struct ReadEntry {
  std::string name;
  std::uint16_t flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc = 0, external = 0, local_offset = 0;
  std::vector<std::uint8_t> compressed;
  std::string content;
};

// Reads every entry through the central directory, checking each local header against it.
inline std::vector<ReadEntry> read_zip(const std::vector<std::uint8_t>& b) {
  std::size_t end = b.size() - 22;
  if (get32(b, end) != 0x06054B50) throw std::runtime_error("no end record");
  const std::uint16_t count = get16(b, end + 10);
  std::size_t at = get32(b, end + 16);
  std::vector<ReadEntry> entries;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (get32(b, at) != 0x02014B50) throw std::runtime_error("bad directory record");
    ReadEntry e;
    e.flags = get16(b, at + 8);
    e.method = get16(b, at + 10);
    e.time = get16(b, at + 12);
    e.date = get16(b, at + 14);
    e.crc = get32(b, at + 16);
    const std::uint32_t csize = get32(b, at + 20), usize = get32(b, at + 24);
    const std::uint16_t name_len = get16(b, at + 28);
    e.external = get32(b, at + 38);
    e.local_offset = get32(b, at + 42);
    e.name.assign(reinterpret_cast<const char*>(&b[at + 46]), name_len);
    const std::size_t lh = e.local_offset;
    if (get32(b, lh) != 0x04034B50 || get16(b, lh + 8) != e.method || get16(b, lh + 10) != e.time ||
        get16(b, lh + 12) != e.date || get32(b, lh + 14) != e.crc || get16(b, lh + 6) != e.flags) {
      throw std::runtime_error("local header differs from the directory: " + e.name);
    }
    const std::size_t data = lh + 30 + get16(b, lh + 26) + get16(b, lh + 28);
    e.compressed.assign(b.begin() + static_cast<std::ptrdiff_t>(data),
                        b.begin() + static_cast<std::ptrdiff_t>(data + csize));
    e.content = e.method == 8 ? raw_inflate(e.compressed.data(), csize, usize)
                              : std::string(e.compressed.begin(), e.compressed.end());
    if (crc_of(e.content) != e.crc) throw std::runtime_error("crc mismatch: " + e.name);
    entries.push_back(std::move(e));
    at += 46 + name_len + get16(b, at + 30) + get16(b, at + 32);
  }
  return entries;
}

inline std::map<std::string, ReadEntry> entries_by_name(const std::vector<std::uint8_t>& archive) {
  std::map<std::string, ReadEntry> map;
  for (auto& e : read_zip(archive)) map.emplace(e.name, std::move(e));
  return map;
}

}  // namespace keldrin::testing
