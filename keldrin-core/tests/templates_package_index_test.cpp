#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keldrin/core/templates/template_package.hpp"
#include "outcome.hpp"
#include "templates_test_helpers.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::crc_of;
using keldrin::testing::FixtureEntry;
using keldrin::testing::get32;
using keldrin::testing::make_zip;
using keldrin::testing::outcome;
using keldrin::testing::put16;
using keldrin::testing::put32;
using Bytes = std::vector<std::uint8_t>;

constexpr char kInvalidDocx[] = "ValidationError: that file is not a valid Word (.docx) document";

// One stored entry written by hand, for the fields make_zip always writes plainly.
struct Single {
  std::string name = "word/document.xml";
  std::string content = "<w:document/>";
  std::uint16_t flags = 0;
  bool descriptor_signature = true;
  std::uint32_t descriptor_size_delta = 0;  // added to the sizes in the data descriptor
  Bytes central_extra;
  Bytes local_extra;
};

Bytes single_entry_zip(const Single& s) {
  const bool descriptor = (s.flags & 0x0008) != 0;
  const std::uint32_t crc = crc_of(s.content);
  const auto size = static_cast<std::uint32_t>(s.content.size());
  Bytes out;
  put32(out, 0x04034B50);
  put16(out, 20);
  put16(out, s.flags);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0x21);
  put32(out, descriptor ? 0 : crc);
  put32(out, descriptor ? 0 : size);
  put32(out, descriptor ? 0 : size);
  put16(out, static_cast<std::uint16_t>(s.name.size()));
  put16(out, static_cast<std::uint16_t>(s.local_extra.size()));
  out.insert(out.end(), s.name.begin(), s.name.end());
  out.insert(out.end(), s.local_extra.begin(), s.local_extra.end());
  out.insert(out.end(), s.content.begin(), s.content.end());
  if (descriptor) {
    if (s.descriptor_signature) put32(out, 0x08074B50);
    put32(out, crc);
    put32(out, size + s.descriptor_size_delta);
    put32(out, size + s.descriptor_size_delta);
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  put32(out, 0x02014B50);
  put16(out, 20);
  put16(out, 20);
  put16(out, s.flags);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0x21);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<std::uint16_t>(s.name.size()));
  put16(out, static_cast<std::uint16_t>(s.central_extra.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, 0);
  out.insert(out.end(), s.name.begin(), s.name.end());
  out.insert(out.end(), s.central_extra.begin(), s.central_extra.end());
  const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd_offset;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, cd_size);
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

Bytes unicode_path(std::string_view for_raw_name, std::string_view name, std::uint8_t version = 1) {
  Bytes field;
  put16(field, 0x7075);
  put16(field, static_cast<std::uint16_t>(5 + name.size()));
  field.push_back(version);
  put32(field, crc_of(for_raw_name));
  field.insert(field.end(), name.begin(), name.end());
  return field;
}

std::size_t central_offset(const Bytes& zip) { return get32(zip, zip.size() - 22 + 16); }

// Sets an entry's declared uncompressed size in its central record and local header alike.
void declare_size(Bytes& zip, std::size_t central, std::uint32_t size) {
  const std::uint32_t local = get32(zip, central + 42);
  for (std::size_t at : {central + 24, static_cast<std::size_t>(local) + 22}) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
}

std::string index_outcome(const Bytes& zip) {
  return outcome([&] { TemplatePackage(zip, "docx"); });
}

TEST(TemplatePackageIndex, RefusesEachUnsafeOrAmbiguousArchiveWithTheInvalidFileMessage) {
  const std::vector<FixtureEntry> good{{"word/document.xml", "<w:document/>"},
                                       {"word/", "", false}};
  const std::string raw = "word/document.xml";
  using Make = std::function<Bytes()>;
  struct Case {
    const char* label;
    Make make;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"plain archive", [&] { return make_zip(good); }, true},
      {"ZIP64 size marker",
       [&] {
         Bytes z = make_zip(good);
         for (int i = 0; i < 4; ++i) z[central_offset(z) + 20 + i] = 0xFF;
         return z;
       },
       false},
      {"ZIP64 entry count marker",
       [&] {
         Bytes z = make_zip(good);
         z[z.size() - 22 + 10] = 0xFF;
         z[z.size() - 22 + 11] = 0xFF;
         z[z.size() - 22 + 8] = 0xFF;
         z[z.size() - 22 + 9] = 0xFF;
         return z;
       },
       false},
      {"encrypted entry", [&] { return single_entry_zip({.flags = 0x0001}); }, false},
      {"strong encryption", [&] { return single_entry_zip({.flags = 0x0040}); }, false},
      {"masked directory", [&] { return single_entry_zip({.flags = 0x2000}); }, false},
      {"method 12",
       [&] {
         Bytes z = make_zip(good);
         z[central_offset(z) + 10] = 12;
         z[8] = 12;
         return z;
       },
       false},
      {"local method differs from the directory",
       [&] {
         Bytes z = make_zip({{"word/document.xml", "<w:document/>", false}});
         z[8] = 8;
         return z;
       },
       false},
      {"local CRC differs from the directory",
       [&] {
         Bytes z = make_zip(good);
         z[14] ^= 1;
         return z;
       },
       false},
      {"dot-dot segment",
       [] {
         return make_zip({{"word/../x.xml", "1"}});
       },
       false},
      {"leading slash",
       [] {
         return make_zip({{"/word/document.xml", "1"}});
       },
       false},
      {"rels part of 300,000 bytes",
       [] {
         return make_zip({{"_rels/.rels", std::string(300'000, ' ')}});
       },
       false},
      {"RELS part of 300,000 bytes",
       [] {
         return make_zip({{"x/_rels/A.RELS", std::string(300'000, ' ')}});
       },
       false},
      {"rels part of 256 KiB",
       [] {
         return make_zip({{"_rels/.rels", std::string(262'144, ' ')}});
       },
       true},
      {"folder entry holding data",
       [] { return single_entry_zip({.name = "word/", .content = "x"}); }, false},
      {"trailing byte",
       [&] {
         Bytes z = make_zip(good);
         z.push_back(0);
         return z;
       },
       false},
      {"descriptor with signature", [] { return single_entry_zip({.flags = 0x0008}); }, true},
      {"descriptor without signature",
       [] { return single_entry_zip({.flags = 0x0008, .descriptor_signature = false}); }, true},
      {"descriptor sizes differ",
       [] { return single_entry_zip({.flags = 0x0008, .descriptor_size_delta = 1}); }, false},
      {"unicode path naming the raw name",
       [&] { return single_entry_zip({.central_extra = unicode_path(raw, raw)}); }, true},
      {"unicode path naming another part",
       [&] { return single_entry_zip({.local_extra = unicode_path(raw, "word/other.xml")}); },
       false},
      {"unicode path written for another raw name is ignored",
       [&] {
         return single_entry_zip({.central_extra = unicode_path("old.xml", "word/other.xml")});
       },
       true},
      {"unicode path of another version is ignored",
       [&] { return single_entry_zip({.central_extra = unicode_path(raw, "word/other.xml", 2)}); },
       true},
      {"two unicode path fields",
       [&] {
         Bytes extra = unicode_path(raw, raw);
         const Bytes again = unicode_path(raw, raw);
         extra.insert(extra.end(), again.begin(), again.end());
         return single_entry_zip({.central_extra = extra});
       },
       false},
      {"extra field running past its block",
       [&] {
         Bytes extra = unicode_path(raw, raw);
         extra.pop_back();
         return single_entry_zip({.central_extra = extra});
       },
       false},
      {"six entries declaring 30 MiB each",
       [] {
         std::vector<FixtureEntry> entries;
         for (int i = 0; i < 6; ++i) entries.push_back({"p" + std::to_string(i), "x", false});
         Bytes z = make_zip(entries);
         std::size_t at = central_offset(z);
         for (int i = 0; i < 6; ++i, at += 46 + 2) declare_size(z, at, 30u << 20);
         return z;
       },
       true},
      {"seven entries declaring 30 MiB each",
       [] {
         std::vector<FixtureEntry> entries;
         for (int i = 0; i < 7; ++i) entries.push_back({"p" + std::to_string(i), "x", false});
         Bytes z = make_zip(entries);
         std::size_t at = central_offset(z);
         for (int i = 0; i < 7; ++i, at += 46 + 2) declare_size(z, at, 30u << 20);
         return z;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(index_outcome(c.make()), c.accepted ? "ok" : kInvalidDocx);
  }
}

TEST(TemplatePackageIndex, ThirtyMiBDocumentIsIndexedAndRead) {
  const std::string body = "<w:document>" + std::string((30u << 20) - 25, 'a') + "</w:document>";
  const Bytes zip = make_zip({{"word/document.xml", body}});
  TemplatePackage package(zip, "docx");
  EXPECT_EQ(package.read_text("word/document.xml"), body);
}

TEST(TemplatePackageIndex, DescriptorEndsTheEntryRange) {
  // The descriptor belongs to the entry: an entry whose descriptor ran into the central
  // directory would be refused, and a matching one yields the stored content.
  const Bytes zip = single_entry_zip({.flags = 0x0008});
  const auto entries = read_zip_directory(zip);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].range_end, central_offset(zip));
  TemplatePackage package(zip, "docx");
  EXPECT_EQ(package.read_text("word/document.xml"), "<w:document/>");
}

}  // namespace
}  // namespace keldrin::templates
