// The rewritten templates must still open in a real office suite: LibreOffice converts each
// filled template to plain text, which must hold the template's own words.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keldrin/core/templates/photo_slot_replacement.hpp"
#include "temp_dir.hpp"
#include "templates_test_helpers.hpp"

extern char** environ;

namespace keldrin::templates {
namespace {

using keldrin::testing::FixtureEntry;
using keldrin::testing::make_zip;

const std::string kWordNs =
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

std::vector<std::uint8_t> docx_template() {
  const std::string body =
      R"(<w:p><w:r><w:t>Orthodontic report</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="914400" cy="914400"/><wp:docPr id="1" name="Picture 1" descr="{photo}"/>)"
      R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic><pic:nvPicPr>)"
      R"(<pic:cNvPr id="0" name="old.png"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed="rId5"/><a:stretch><a:fillRect/></a:stretch>)"
      R"(</pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="914400" cy="914400"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom>)"
      R"(</pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)"
      R"(<w:tbl><w:tblPr><w:tblCaption w:val="kd-table-1"/></w:tblPr><w:tblGrid><w:gridCol w:w="4000"/></w:tblGrid>)"
      R"(<w:tr><w:tc><w:p><w:r><w:t>Sample row</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:r><w:t>End of report</w:t></w:r></w:p>)";
  return make_zip({
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
       R"(<Override PartName="/word/media/old.png" ContentType="image/png"/></Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
      {"word/document.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document)" + kWordNs +
           "><w:body>" + body + "<w:sectPr/></w:body></w:document>"},
      {"word/_rels/document.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/old.png"/></Relationships>)"},
      {"word/media/old.png", "not really a picture", false},
  });
}

std::vector<std::uint8_t> odt_template() {
  const std::string ns =
      R"( xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
      R"( xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0")"
      R"( xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" xmlns:xlink="http://www.w3.org/1999/xlink")"
      R"( office:version="1.3")";
  const std::string text =
      R"(<text:p>Treatment letter</text:p><text:p><draw:frame draw:name="Image1" text:anchor-type="as-char" svg:width="2cm" svg:height="2cm">)"
      R"(<svg:title>photo</svg:title><draw:image xlink:href="Pictures/old.png" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad"/></draw:frame></text:p>)"
      R"(<table:table table:name="kd-table-1"><table:table-column/><table:table-row><table:table-cell><text:p>Sample row</text:p></table:table-cell></table:table-row></table:table>)"
      R"(<text:p>Kind regards</text:p>)";
  return make_zip({
      {"mimetype", "application/vnd.oasis.opendocument.text", false},
      {"content.xml", R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content)" + ns +
                          "><office:body><office:text>" + text +
                          "</office:text></office:body></office:document-content>"},
      {"styles.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><office:document-styles xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" office:version="1.3"/>)"},
      {"META-INF/manifest.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">)"
       R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
       R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)"
       R"(<manifest:file-entry manifest:full-path="styles.xml" manifest:media-type="text/xml"/>)"
       R"(<manifest:file-entry manifest:full-path="Pictures/old.png" manifest:media-type="image/png"/></manifest:manifest>)"},
      {"Pictures/old.png", "not really a picture", false},
  });
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(TemplateOfficeOpen, FilledTemplatesOpenInAnOfficeSuite) {
  keldrin::testing::TempDir dir("keldrin-office");
  struct Case {
    std::string kind;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"docx", docx_template(), {"Orthodontic report", "End of report"}},
      {"odt", odt_template(), {"Treatment letter", "Kind regards"}},
  };
  // One run converts every file: starting the office suite is the expensive part.
  std::vector<std::string> args{
      "soffice",      "--headless",
      "--norestore",  "-env:UserInstallation=file://" + (dir / "profile").string(),
      "--convert-to", "txt:Text (encoded):UTF8",
      "--outdir",     (dir / "out").string()};
  for (const auto& c : cases) {
    const FilledTemplate filled = fill_template_slots(c.bytes, c.kind, {"photo"}, {"kd-table-1"});
    ASSERT_TRUE(filled.changed) << c.kind;
    const auto path = dir / ("filled-" + c.kind + "." + c.kind);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(filled.bytes.data()),
               static_cast<std::streamsize>(filled.bytes.size()));
    args.push_back(path.string());
  }
  ASSERT_EQ(run(args), 0)
      << "soffice (libreoffice-writer-nogui) must be installed: scripts/install-deps.sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string text = read_file(dir / "out" / ("filled-" + c.kind + ".txt"));
    for (const auto& word : c.words) EXPECT_NE(text.find(word), std::string::npos) << word;
    // The sample content of the table slot is gone.
    EXPECT_EQ(text.find("Sample row"), std::string::npos);
  }
}

}  // namespace
}  // namespace keldrin::templates
