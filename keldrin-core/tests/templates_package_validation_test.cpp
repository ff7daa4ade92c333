#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "keldrin/core/templates/package_validation.hpp"
#include "keldrin/core/templates/strict_xml.hpp"
#include "outcome.hpp"
#include "template_package_fixtures.hpp"

namespace keldrin::templates {
namespace {

namespace fs = std::filesystem;
using keldrin::testing::FixtureEntry;
using keldrin::testing::make_zip;
using keldrin::testing::outcome;
using namespace keldrin::testing::packages;

constexpr const char* kBadDocx = "ValidationError: that file is not a valid Word (.docx) document";
constexpr const char* kBadPptx =
    "ValidationError: that file is not a valid PowerPoint (.pptx) document";
constexpr const char* kBadOdt =
    "ValidationError: that file is not a valid OpenDocument (.odt) document";

std::string check(const Entries& entries, const std::string& format) {
  return outcome([&] { validate_uploaded_template(make_zip(entries), format); });
}

// Real office files written by the word processor, made once for the suite.
class RealOfficeFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kd-validate-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "letter.txt") << "Dear patient,\nyour appointment is confirmed.\n";
    for (const char* format : {"docx", "odt"}) {
      const auto command = "cd '" + dir_.string() + "' && HOME='" + dir_.string() +
                           "' timeout 120 soffice --headless --convert-to " + format +
                           " letter.txt >/dev/null 2>&1";
      std::system(command.c_str());
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::vector<std::uint8_t> read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static fs::path dir_;
};
fs::path RealOfficeFiles::dir_;

TEST_F(RealOfficeFiles, WordProcessorOutputPassesAsItsOwnFormatOnly) {
  const auto docx = read("letter.docx");
  const auto odt = read("letter.odt");
  ASSERT_FALSE(docx.empty()) << "soffice could not write a .docx";
  ASSERT_FALSE(odt.empty()) << "soffice could not write an .odt";
  EXPECT_EQ(outcome([&] { validate_uploaded_template(docx, "docx"); }), "ok");
  EXPECT_EQ(outcome([&] { validate_uploaded_template(odt, "odt"); }), "ok");
  EXPECT_EQ(outcome([&] { validate_uploaded_template(docx, "odt"); }), kBadOdt);
  EXPECT_EQ(outcome([&] { validate_uploaded_template(odt, "docx"); }), kBadDocx);
  EXPECT_EQ(outcome([&] { validate_uploaded_template(docx, "pptx"); }), kBadPptx);
}

// Peak resident memory of this process so far, in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(RealOfficeFiles, SeededMutationsNeverCrashAndAnswerOnlyTheFormatsRefusal) {
  const auto docx = read("letter.docx");
  const auto odt = read("letter.odt");
  ASSERT_FALSE(docx.empty());
  ASSERT_FALSE(odt.empty());
  struct Seed {
    std::string format;
    std::vector<std::uint8_t> bytes;
    std::string refusal;
  };
  const std::vector<Seed> seeds{{"docx", docx, kBadDocx},
                                {"odt", odt, kBadOdt},
                                {"pptx", make_zip(pptx_entries()), kBadPptx}};
  const long peak_before = peak_resident_kib();
  std::mt19937 random(20261218);
  for (const auto& seed : seeds) {
    for (int round = 0; round < 2000; ++round) {
      auto bytes = seed.bytes;
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] ^= 1u << (random() % 8);
      if (round % 5 == 0) bytes.resize(random() % bytes.size());
      const auto answer = outcome([&] { validate_uploaded_template(bytes, seed.format); });
      ASSERT_TRUE(answer == "ok" || answer == seed.refusal)
          << seed.format << " round " << round << ": " << answer;
    }
  }
  // Hostile packages cost bounded memory: far below the 200 MiB a package may inflate.
  EXPECT_LT(peak_resident_kib() - peak_before, 128 * 1024);
}

TEST(PackageValidation, APartNamedManyTimesIsChargedEachTimeAgainstTheReadBudget) {
  const std::string big_header = "<w:hdr " + kW + ">" + std::string(30u << 20, ' ') + "</w:hdr>";
  const auto header_named = [&](int times) {
    std::string body;
    for (int i = 0; i < times; ++i)
      body += rel("rId" + std::to_string(i), kRelBase + "header", "header1.xml");
    return with(with(docx_entries(), "word/header1.xml", big_header),
                "word/_rels/document.xml.rels", rels(body));
  };
  EXPECT_EQ(check(header_named(5), "docx"), "ok");
  EXPECT_EQ(check(header_named(7), "docx"), kBadDocx);
}

TEST(PackageValidation, HandBuiltPackagesPassAndEachHostileCaseIsRefused) {
  const auto pptx_as_docx_types = pptx_entries();
  struct Case {
    const char* label;
    Entries entries;
    std::string format;
    std::string expected;
  };
  const std::string header_type =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml";
  const std::vector<Case> cases{
      {"docx", docx_entries(), "docx", "ok"},
      {"pptx", pptx_entries(), "pptx", "ok"},
      {"strict pptx", pptx_entries(true), "pptx", "ok"},
      {"odt", odt_entries(), "odt", "ok"},
      {"docx main target with a leading slash",
       with(docx_entries(), "_rels/.rels", rels(rel("rId1", kMainRel, "/word/document.xml"))),
       "docx", "ok"},
      {"docx without content types", without(docx_entries(), "[Content_Types].xml"), "docx",
       kBadDocx},
      {"docx without package relationships", without(docx_entries(), "_rels/.rels"), "docx",
       kBadDocx},
      {"docx without its main part", without(docx_entries(), "word/document.xml"), "docx",
       kBadDocx},
      {"main part typed as a Word template",
       with(docx_entries(), "[Content_Types].xml",
            types(override_of("/word/document.xml",
                              "application/vnd.openxmlformats-officedocument.wordprocessingml."
                              "template.main+xml"))),
       "docx", kBadDocx},
      {"two overrides for the main part",
       with(docx_entries(), "[Content_Types].xml",
            types(override_of("/word/document.xml", kDocxMain) +
                  override_of("/word/document.xml", kDocxMain))),
       "docx", kBadDocx},
      {"main part typed through a default",
       with(docx_entries(), "[Content_Types].xml",
            types(R"(<Default Extension="xml" ContentType=")" + kDocxMain + R"("/>)")),
       "docx", kBadDocx},
      {"override part name without its slash",
       with(docx_entries(), "[Content_Types].xml",
            types(override_of("word/document.xml", kDocxMain))),
       "docx", kBadDocx},
      {"content type with a parameter",
       with(docx_entries(), "[Content_Types].xml",
            types(override_of("/word/document.xml", kDocxMain) +
                  override_of("/word/header1.xml", header_type + ";charset=utf-8"))),
       "docx", kBadDocx},
      {"strict main relationship in a docx",
       with(docx_entries(), "_rels/.rels", rels(rel("rId1", kStrictMainRel, "word/document.xml"))),
       "docx", kBadDocx},
      {"two main relationships",
       with(docx_entries(), "_rels/.rels",
            rels(rel("rId1", kMainRel, "word/document.xml") +
                 rel("rId2", kMainRel, "word/document.xml"))),
       "docx", kBadDocx},
      {"header relationship to a missing part", without(docx_entries(), "word/header1.xml"), "docx",
       kBadDocx},
      {"header escaping the package",
       with(docx_entries(), "word/_rels/document.xml.rels",
            rels(rel("rId7", kRelBase + "header", "../../etc/header1.xml"))),
       "docx", kBadDocx},
      {"header relationship pointing outside",
       with(docx_entries(), "word/_rels/document.xml.rels",
            rels(R"(<Relationship Id="rId7" Type=")" + kRelBase +
                 R"(header" Target="http://x/h.xml" TargetMode="External"/>)")),
       "docx", kBadDocx},
      {"header with another root", with(docx_entries(), "word/header1.xml", "<w:ftr " + kW + "/>"),
       "docx", kBadDocx},
      {"document type declaration",
       with(docx_entries(), "word/document.xml",
            "<!DOCTYPE d [<!ENTITY x \"y\">]><w:document " + kW + "/>"),
       "docx", kBadDocx},
      {"unknown entity in the main part",
       with(docx_entries(), "word/document.xml", "<w:document " + kW + ">&nbsp;</w:document>"),
       "docx", kBadDocx},
      {"a presentation offered as a docx", pptx_as_docx_types, "docx", kBadDocx},
      {"pptx main target with a leading slash",
       with(pptx_entries(), "_rels/.rels", rels(rel("rId1", kMainRel, "/ppt/presentation.xml"))),
       "pptx", kBadPptx},
      {"pptx without presentation relationships",
       without(pptx_entries(), "ppt/_rels/presentation.xml.rels"), "pptx", kBadPptx},
      {"second content types in a folder",
       with(pptx_entries(), "ppt/[Content_Types].xml", types("")), "pptx", kBadPptx},
      {"worksheet override that is no side target",
       with(pptx_entries(), "[Content_Types].xml",
            types(override_of("/ppt/presentation.xml", kPptxMain) +
                  override_of("/ppt/sheet.xml",
                              "application/vnd.openxmlformats-officedocument.spreadsheetml."
                              "worksheet+xml"))),
       "pptx", kBadPptx},
      {"slide with a damaged root",
       with(pptx_entries(), "ppt/slides/slide1.xml", "<p:sld " + kP + "><p:cSld></p:sld>"), "pptx",
       kBadPptx},
      {"slide root without the r declaration",
       with(pptx_entries(), "ppt/slides/slide1.xml",
            R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
            R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"/>)"),
       "pptx", kBadPptx},
      {"Word namespace as the default namespace",
       with(docx_entries(), "word/document.xml",
            R"(<document xmlns="http://schemas.openxmlformats.org/wordprocessingml/2006/main"/>)"),
       "docx", kBadDocx},
      {"strict slide in a transitional pptx",
       with(pptx_entries(), "ppt/slides/slide1.xml", "<p:sld " + kPStrict + "/>"), "pptx",
       kBadPptx},
      {"slide typed only by a default is read as a slide",
       with(with(pptx_entries(), "[Content_Types].xml",
                 types(override_of("/ppt/presentation.xml", kPptxMain) +
                       R"(<Default Extension="xml" ContentType=")" + kSlideType + R"("/>)")),
            "ppt/slides/slide1.xml", "<p:sld " + kP + "><oops></p:sld>"),
       "pptx", kBadPptx},
      {"odt without styles and manifest",
       without(without(odt_entries(), "styles.xml"), "META-INF/manifest.xml"), "odt", "ok"},
      {"odt without content", without(odt_entries(), "content.xml"), "odt", kBadOdt},
      {"odt mimetype with a line break",
       with(odt_entries(), "mimetype", "application/vnd.oasis.opendocument.text\n"), "odt",
       kBadOdt},
      {"odt content root in another namespace",
       with(odt_entries(), "content.xml",
            R"(<office:document-content xmlns:office="urn:example:office"/>)"),
       "odt", kBadOdt},
      {"an unknown format gets the container pass only",
       without(docx_entries(), "word/document.xml"), "xlsx", "ok"},
      {"capitalised ODT is not odt", without(odt_entries(), "content.xml"), "ODT", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check(c.entries, c.format), c.expected);
  }
}

TEST(PackageValidation, OdtMimetypeMustBeTheStoredFirstEntry) {
  auto compressed = odt_entries();
  compressed[0].deflate = true;
  auto moved = odt_entries();
  std::rotate(moved.begin(), moved.begin() + 1, moved.end());
  EXPECT_EQ(check(compressed, "odt"), kBadOdt);
  EXPECT_EQ(check(moved, "odt"), kBadOdt);
}

TEST(PackageValidation, SizeCapAndDamagedEntriesAnswerTheirMessages) {
  std::vector<std::uint8_t> too_large(26'214'401, 0);
  EXPECT_EQ(outcome([&] { validate_uploaded_template(too_large, "docx"); }),
            "ValidationError: the template file is too large");
  auto bytes = make_zip(docx_entries());
  // The CRC-32 of the first entry, in its local header and in the directory alike.
  const auto central = keldrin::testing::get32(bytes, bytes.size() - 22 + 16);
  bytes[14] ^= 0x01;
  bytes[central + 16] ^= 0x01;
  EXPECT_EQ(outcome([&] { validate_uploaded_template(bytes, "docx"); }), kBadDocx);
  EXPECT_EQ(outcome([&] { validate_uploaded_template(bytes, "other"); }),
            "ValidationError: that file is not a valid template document");
}

TEST(StrictXml, AcceptsTheNarrowSubsetOnly) {
  const std::string ns = R"( xmlns="urn:t")";
  const auto root = [&](const std::string& body) { return "<r" + ns + ">" + body + "</r>"; };
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i == 0 ? R"(<r xmlns="urn:t">)" : "<e>";
    for (std::size_t i = depth; i-- > 0;) text += i == 0 ? "</r>" : "</e>";
    return text;
  };
  const auto attributes = [&](int count) {
    std::string text = "<r" + ns;
    for (int i = 1; i < count; ++i) text += " a" + std::to_string(i) + "=\"1\"";
    return text + "/>";
  };
  std::string many_declarations = "<r" + ns;
  for (int i = 0; i < 128; ++i)
    many_declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
  many_declarations += "/>";
  struct Case {
    const char* label;
    std::string text;
    bool passes;
  };
  const std::vector<Case> cases{
      {"declaration with standalone",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" + root(""), true},
      {"version 1.1", R"(<?xml version="1.1"?>)" + root(""), false},
      {"encoding before version", R"(<?xml encoding="UTF-8" version="1.0"?>)" + root(""), false},
      {"another encoding", R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + root(""), false},
      {"fourth pseudo-attribute",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" x="1"?>)" + root(""), false},
      {"declaration after a comment", R"(<!--c--><?xml version="1.0"?>)" + root(""), false},
      {"bare processing instruction", "<?mso-application?>" + root(""), true},
      {"instruction with data", "<?mso-application progid=\"x\"?>" + root(""), false},
      {"instruction named XML", "<?XML?>" + root(""), false},
      {"utf-16 text", std::string("\xFF\xFE<\0r\0/\0>\0", 10), false},
      {"form feed in a comment", "<!--\f-->" + root(""), false},
      {"NUL byte", root(std::string("a\0b", 3)), false},
      {"double hyphen in a comment", root("<!-- a -- b -->"), false},
      {"character reference to no-break space", root("&#160;&amp;&#xA0;"), true},
      {"named entity nbsp", root("&nbsp;"), false},
      {"reference outside the root", root("") + "&amp;", false},
      {"text outside the root", "x" + root(""), false},
      {"CDATA inside the root", root("<![CDATA[<b>]]>"), true},
      {"two roots", root("") + root(""), false},
      {"root without namespace", "<r/>", false},
      {"root of another name", "<s" + ns + "/>", false},
      {"mismatched end tag", "<r" + ns + "><a></b></r>", false},
      {"512 nested elements", nested(512), true},
      {"513 nested elements", nested(513), false},
      {"256 attributes", attributes(256), true},
      {"257 attributes", attributes(257), false},
      {"129 declarations in scope", many_declarations, false},
      {"empty prefixed declaration", R"(<r xmlns="urn:t" xmlns:p=""/>)", false},
      {"empty default declaration on a child", root(R"(<a xmlns=""/>)"), true},
      {"xml prefix bound to its own namespace",
       R"(<r xmlns="urn:t" xmlns:xml="http://www.w3.org/XML/1998/namespace"/>)", true},
      {"xml prefix bound elsewhere", R"(<r xmlns="urn:t" xmlns:xml="urn:x"/>)", false},
      {"same expanded attribute name twice",
       R"(<r xmlns="urn:t" xmlns:a="urn:same" xmlns:b="urn:same" a:x="1" b:x="2"/>)", false},
      {"undeclared prefix", R"(<r xmlns="urn:t" q:x="1"/>)", false},
      {"unterminated value", R"(<r xmlns="urn:t" a="1/>)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_xml_part(c.text, "r", "urn:t"), c.passes);
  }
}

TEST(StrictXml, WellKnownPrefixesStayOnTheirStandardNamespaces) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const std::string pic = "http://schemas.openxmlformats.org/drawingml/2006/picture";
  const std::string a_strict = "http://purl.oclc.org/ooxml/drawingml/main";
  const std::string ext =
      "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties";
  const std::string cp = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";
  const std::string p = "http://schemas.openxmlformats.org/presentationml/2006/main";
  const std::string a = "http://schemas.openxmlformats.org/drawingml/2006/main";
  const std::string r = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  using R = PrefixRules;
  using F = NamespaceForm;
  struct Case {
    const char* label;
    std::string text;
    std::string root;
    std::string ns;
    R rules;
    F form;
    bool passes;
  };
  const std::vector<Case> cases{
      {"w bound to its namespace", "<w:p xmlns:w=\"" + w + "\"/>", "p", w, R::word, F::transitional,
       true},
      {"word namespace as default", "<p xmlns=\"" + w + "\"/>", "p", w, R::word, F::transitional,
       false},
      {"w bound elsewhere", R"(<w:p xmlns:w="urn:x"/>)", "p", "urn:x", R::word, F::transitional,
       false},
      {"same text without rules", R"(<w:p xmlns:w="urn:x"/>)", "p", "urn:x", R::none,
       F::transitional, true},
      {"picture namespace under another prefix",
       "<w:p xmlns:w=\"" + w + "\"><q:pic xmlns:q=\"" + pic + "\"/></w:p>", "p", w, R::word,
       F::transitional, false},
      {"prefixes outside the table are free",
       "<w:p xmlns:w=\"" + w + R"(" xmlns:mc="urn:mc"><mc:x/></w:p>)", "p", w, R::word,
       F::transitional, true},
      {"strict a in a transitional part", "<a:t xmlns:a=\"" + a_strict + "\"/>", "t", a_strict,
       R::office, F::transitional, false},
      {"strict a in a strict part", "<a:t xmlns:a=\"" + a_strict + "\"/>", "t", a_strict, R::office,
       F::strict, true},
      {"extended properties as default",
       "<Properties xmlns=\"" + ext + "\"><Company/></Properties>", "Properties", ext, R::office,
       F::transitional, true},
      {"Company in another namespace",
       "<Properties xmlns=\"" + ext + R"("><Company xmlns="urn:x"/></Properties>)", "Properties",
       ext, R::office, F::transitional, false},
      {"cp under its prefix", "<cp:coreProperties xmlns:cp=\"" + cp + "\"/>", "coreProperties", cp,
       R::office, F::transitional, true},
      {"core properties as default", "<coreProperties xmlns=\"" + cp + "\"/>", "coreProperties", cp,
       R::office, F::transitional, false},
      {"slide root with p, a and r",
       "<p:sld xmlns:p=\"" + p + "\" xmlns:a=\"" + a + "\" xmlns:r=\"" + r + "\"/>", "sld", p,
       R::slide, F::transitional, true},
      {"slide root without r", "<p:sld xmlns:p=\"" + p + "\" xmlns:a=\"" + a + "\"/>", "sld", p,
       R::slide, F::transitional, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check_xml_part(c.text, c.root, c.ns, c.rules, c.form), c.passes);
  }
}

TEST(StrictXml, PackageProfileRefusesTextAndHandsElementsToTheCaller) {
  std::vector<std::string> seen;
  const StrictXmlHandler handler = [&](const StrictXmlElement& element) {
    seen.push_back(std::string(element.local) + "@" + std::to_string(element.depth) +
                   (element.attribute("Id") ? "#" + *element.attribute("Id") : ""));
    return element.local != "Refused";
  };
  EXPECT_TRUE(
      check_xml_package_part(R"(<R xmlns="urn:t"> <A Id="x&amp;y"/> </R>)", "R", "urn:t", handler));
  EXPECT_EQ(seen, (std::vector<std::string>{"R@0", "A@1#x&y"}));
  EXPECT_FALSE(check_xml_package_part(R"(<R xmlns="urn:t">text</R>)", "R", "urn:t", handler));
  EXPECT_FALSE(
      check_xml_package_part(R"(<R xmlns="urn:t"><![CDATA[ ]]></R>)", "R", "urn:t", handler));
  EXPECT_FALSE(check_xml_package_part(R"(<R xmlns="urn:t"><Refused/></R>)", "R", "urn:t", handler));
}

}  // namespace
}  // namespace keldrin::templates
