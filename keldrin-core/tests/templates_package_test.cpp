#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "keldrin/core/templates/package_writer.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "outcome.hpp"
#include "templates_test_helpers.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::entries_by_name;
using keldrin::testing::FixtureEntry;
using keldrin::testing::get32;
using keldrin::testing::make_zip;
using keldrin::testing::outcome;

constexpr const char* kInvalidDocx =
    "ValidationError: that file is not a valid Word (.docx) document";

std::size_t central_offset(const std::vector<std::uint8_t>& zip) {
  return get32(zip, zip.size() - 22 + 16);
}

TEST(TemplatePackage, DirectoryAcceptsOnlyThePlainUnambiguousKind) {
  const std::vector<FixtureEntry> good{{"word/document.xml", "<d/>"}, {"word/", "", false}};
  using Patch = std::function<std::vector<std::uint8_t>()>;
  struct Case {
    const char* label;
    Patch make;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"plain archive with a folder entry", [&] { return make_zip(good); }, true},
      {"names differing in case only",
       [] {
         return make_zip({{"a.xml", "1"}, {"A.xml", "2"}});
       },
       true},
      {"trailing byte after the end record",
       [&] {
         auto z = make_zip(good);
         z.push_back(0);
         return z;
       },
       false},
      {"comment length past the end",
       [&] {
         auto z = make_zip(good);
         z[z.size() - 2] = 5;
         return z;
       },
       false},
      {"duplicate names",
       [] {
         return make_zip({{"a.xml", "1"}, {"a.xml", "2"}});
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
      {"backslash",
       [] {
         return make_zip({{"word\\x.xml", "1"}});
       },
       false},
      {"empty segment",
       [] {
         return make_zip({{"word//x.xml", "1"}});
       },
       false},
      {"inherited script name",
       [] {
         return make_zip({{"toString", "1"}});
       },
       false},
      {"method 12",
       [&] {
         auto z = make_zip(good);
         z[central_offset(z) + 10] = 12;
         return z;
       },
       false},
      {"encrypted entry",
       [&] {
         auto z = make_zip(good);
         z[central_offset(z) + 8] |= 1;
         return z;
       },
       false},
      {"data running into the next header",
       [&] {
         auto z = make_zip(good);
         z[central_offset(z) + 20] += 40;  // compressed size of the first entry
         return z;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_zip_directory(c.make()).has_value(), c.accepted);
  }
  const std::string text = "not a zip at all, though long enough to be one";
  const std::vector<std::uint8_t> not_zip(text.begin(), text.end());
  EXPECT_EQ(outcome([&] { TemplatePackage(not_zip, "odt"); }),
            "ValidationError: that file is not a valid OpenDocument (.odt) document");
}

TEST(TemplatePackage, ReadsAreCappedPerEntryAndOverall) {
  const std::string big_rels(300 * 1024, ' ');
  const std::string thirty_mib(30u << 20, '\0');
  auto damaged = make_zip({{"word/document.xml", "<d/>", false}});
  damaged[30 + 17] = 'x';  // inside the stored data: the CRC no longer matches
  // An oversized relationships part is refused with the directory, before any read.
  EXPECT_EQ(outcome([&] {
              TemplatePackage(make_zip({{"word/_rels/document.xml.rels", big_rels}}), "docx");
            }),
            kInvalidDocx);
  const auto archive = make_zip({{"word/_rels/document.xml.rels", "<Relationships/>"},
                                 {"word/document.xml", big_rels},
                                 {"word/big.bin", thirty_mib},
                                 {"word/", "", false}});
  TemplatePackage package(archive, "docx");
  EXPECT_EQ(package.read_entry("word/document.xml")->size(), big_rels.size());
  EXPECT_FALSE(package.read_entry("word/").has_value());
  EXPECT_FALSE(package.read_entry("WORD/document.xml").has_value());
  EXPECT_FALSE(package.read_entry("word/missing.xml").has_value());

  // 300 KiB counted so far; six 30 MiB reads stay within
  // the 200 MiB budget, the seventh does not.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(package.read_entry("word/big.bin")->size(), thirty_mib.size()) << i;
  EXPECT_EQ(outcome([&] { package.read_entry("word/big.bin"); }), kInvalidDocx);

  TemplatePackage broken(damaged, "docx");
  EXPECT_EQ(outcome([&] { broken.read_entry("word/document.xml"); }), kInvalidDocx);
}

TEST(TemplatePackage, RewrittenTemplatesAreCheckedAsTemplatesOfTheirKind) {
  const std::string office = R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")";
  const FixtureEntry mimetype{"mimetype", "application/vnd.oasis.opendocument.text", false};
  const FixtureEntry content{"content.xml", "<office:document-content " + office + "/>"};
  const FixtureEntry styles{"styles.xml", "<office:document-styles " + office + "/>"};
  const FixtureEntry manifest{
      "META-INF/manifest.xml",
      R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"/>)"};
  const FixtureEntry types{
      "[Content_Types].xml",
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>)"};
  const FixtureEntry strict_document{
      "word/document.xml",
      R"(<w:document xmlns:w="http://purl.oclc.org/ooxml/wordprocessingml/main"/>)"};
  auto deflated_mimetype = mimetype;
  deflated_mimetype.deflate = true;
  struct Case {
    const char* label;
    std::vector<FixtureEntry> entries;
    std::string kind;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"complete odt", {mimetype, content, styles, manifest}, "odt", "ok"},
      {"mimetype not first",
       {content, mimetype, styles, manifest},
       "odt",
       "ValidationError: that file is not a valid OpenDocument (.odt) document"},
      {"mimetype compressed",
       {deflated_mimetype, content, styles, manifest},
       "odt",
       "ValidationError: that file is not a valid OpenDocument (.odt) document"},
      {"no manifest",
       {mimetype, content, styles},
       "odt",
       "ValidationError: that file is not a valid OpenDocument (.odt) document"},
      {"Strict Word document", {types, strict_document}, "docx", "ok"},
      {"no main part", {types}, "docx", kInvalidDocx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome([&] { validate_template_package(make_zip(c.entries), c.kind); }), c.expected);
  }
  const std::vector<std::uint8_t> too_large(kMaxTemplateBytes + 1, 0);
  EXPECT_EQ(outcome([&] { validate_template_package(too_large, "docx"); }),
            "ValidationError: the template file is too large");
}

TEST(TemplatePackageWriter, CopiesUntouchedEntriesAndKeepsDataOrder) {
  // Data order a, b, c, d; the directory lists them d, b, a, c.
  const std::vector<FixtureEntry> fixture{
      {"a.xml", "<a/>", false, 0x0101, 0x0202},
      {"b.xml", std::string(500, 'b'), true, 0x0303, 0x0404},
      {"c.xml", "<c/>", false, 0x0505, 0x0606},
      {"d.xml", "<d/>", true, 0x0707, 0x0808},
  };
  const auto input = make_zip(fixture, {3, 1, 0, 2});
  TemplatePackage package(input, "docx");
  PackageChanges changes;
  changes.replace("c.xml", "<c>new</c>");
  changes.replace("missing.xml", "<ignored/>");
  changes.removals = {"d.xml", "missing-too.xml"};
  changes.additions.emplace_back("Pictures/", std::vector<std::uint8_t>{});
  const std::string accented =
      "m\xC3\xA9"
      "dia.png";
  changes.additions.emplace_back(accented, std::vector<std::uint8_t>{1, 2, 3});

  const auto output = write_template_package(package, changes);
  const auto entries = keldrin::testing::read_zip(output);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.xml", "b.xml", "c.xml", "Pictures/", accented}));
  for (std::size_t i = 1; i < entries.size(); ++i)
    EXPECT_LT(entries[i - 1].local_offset, entries[i].local_offset);

  const auto before = entries_by_name(input);
  for (const char* name : {"a.xml", "b.xml"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(entries[name == std::string("a.xml") ? 0 : 1].compressed, before.at(name).compressed);
    EXPECT_EQ(entries[name == std::string("a.xml") ? 0 : 1].method, before.at(name).method);
    EXPECT_EQ(entries[name == std::string("a.xml") ? 0 : 1].time, before.at(name).time);
    EXPECT_EQ(entries[name == std::string("a.xml") ? 0 : 1].date, before.at(name).date);
  }
  // The replaced entry was stored; it is deflated now and keeps its date and time.
  EXPECT_EQ(entries[2].method, 8);
  EXPECT_EQ(entries[2].content, "<c>new</c>");
  EXPECT_EQ(entries[2].time, 0x0505);
  EXPECT_EQ(entries[2].date, 0x0606);
  EXPECT_EQ(entries[3].external, 0x10u);
  EXPECT_EQ(entries[3].date, 0x0021);
  EXPECT_EQ(entries[3].time, 0);
  EXPECT_EQ(entries[4].flags, 0x0800);
  EXPECT_EQ(entries[0].flags, 0);
  // What the writer writes, the strict reader takes.
  EXPECT_TRUE(read_zip_directory(output).has_value());
}

TEST(TemplatePackageWriter, ResultAbove25MiBFails) {
  std::vector<std::uint8_t> noise(kMaxTemplateBytes);
  std::mt19937 random(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  const auto input = make_zip({{"a.xml", "<a/>"}});
  TemplatePackage package(input, "docx");
  PackageChanges changes;
  changes.additions.emplace_back("noise.bin", std::move(noise));
  EXPECT_EQ(outcome([&] { write_template_package(package, changes); }),
            "ValidationError: the photo slots of this template could not be replaced with the "
            "neutral placeholder");
}

}  // namespace
}  // namespace keldrin::templates
