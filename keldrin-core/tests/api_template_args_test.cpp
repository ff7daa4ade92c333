#include "keldrin/core/api/template_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_test_helpers.hpp"
#include "keldrin/core/config/screenshot_template_checks.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "support/outcome.hpp"

namespace keldrin::api {
namespace {

using apitest::read_body;
using apitest::read_refusal;
using records::DocumentTemplate;
using records::ImageSlot;
using records::ResolvedImage;
using records::TemplateConfig;

struct BodyCase {
  const char* record;
  std::function<std::string(std::string_view)> read;
  std::string body;
  std::string outcome;  // "ok" or the reader's message
};

TEST(TemplateArgs, BodiesReadOrFailWithTheReadersMessage) {
  const auto new_template = &read_refusal<UploadNewTemplate>;
  const auto revision = &read_refusal<UploadTemplateRevision>;
  const auto update = &read_refusal<records::UpdateTemplateRequest>;
  const auto generated = &read_refusal<UploadGeneratedDocument>;
  const auto background = &read_refusal<UploadTemplateBackground>;
  const auto screenshots = &read_refusal<SetScreenshotTemplatesArgs>;
  const std::vector<BodyCase> cases = {
      {"UploadNewTemplate", new_template, R"({"name":"a","outputFormat":"docx","contentB64":""})",
       "ok"},
      {"UploadNewTemplate", new_template,
       R"({"name":"a","outputFormat":"docx","config":null,"contentB64":""})",
       "config: invalid type: null, expected struct TemplateConfig"},
      {"UploadNewTemplate", new_template,
       R"({"name":"a","kind":"x","outputFormat":"docx","contentB64":""})",
       "kind: unknown field `kind`, expected one of `name`, `outputFormat`, `config`, "
       "`contentB64`"},
      {"UploadNewTemplate", new_template, R"(["a","docx"])",
       "invalid length 3, expected struct UploadNewTemplate with 4 elements"},
      {"UploadNewTemplate", new_template,
       R"({"name":"a","outputFormat":"docx","config":{"imageSlots":[{"tag":"p"}]},"contentB64":""})",
       "config.imageSlots[0]: missing field `source`"},
      {"UploadTemplateRevision", revision, R"({"expectedVersion":3,"contentB64":""})", "ok"},
      {"UploadTemplateRevision", revision, R"({"expectedVersion":3})",
       "missing field `contentB64`"},
      {"UploadTemplateRevision", revision, R"({"expectedVersion":"3","contentB64":""})",
       "expectedVersion: invalid type: string \"3\", expected i64"},
      {"UploadTemplateRevision", revision, "[3]",
       "invalid length 6, expected struct UploadTemplateRevision with 7 elements"},
      {"UploadTemplateRevision", revision, "[]",
       "invalid length 0, expected struct UploadTemplateRevision with 7 elements"},
      // A misspelt optimistic-lock key must not pass as "no check wanted".
      {"UploadTemplateRevision", revision,
       R"({"expectedVersion":3,"expectedFileSHA256":"ab","contentB64":""})",
       "expectedFileSHA256: unknown field `expectedFileSHA256`, expected one of `expectedVersion`, "
       "`name`, "
       "`outputFormat`, `config`, `expectedFileSha256`, `stagedBy`, `contentB64`"},
      {"UploadGeneratedDocument", generated,
       R"({"patientId":"p","fileName":"a.docx","contentB64":""})", "ok"},
      {"UploadGeneratedDocument", generated,
       R"({"patientId":"p","fileName":"a.docx","nodeIds":null,"contentB64":""})",
       "nodeIds: invalid type: null, expected a sequence"},
      {"UploadGeneratedDocument", generated,
       R"({"patientId":"p","fileName":"a.docx","kind":"x","contentB64":""})",
       "kind: unknown field `kind`, expected one of `patientId`, `fileName`, `nodeIds`, "
       "`contentB64`"},
      {"UploadGeneratedDocument", generated, R"(["p","a.docx"])",
       "invalid length 3, expected struct UploadGeneratedDocument with 4 elements"},
      {"UpdateTemplateRequest", update,
       R"({"id":"t","name":"n","outputFormat":"odt","config":{},"expectedVersion":1,"x":[1]})",
       "ok"},
      {"UpdateTemplateRequest", update,
       R"({"id":"t","name":"n","outputFormat":"odt","expectedVersion":1})",
       "missing field `config`"},
      {"DeleteTemplateArgs", &read_refusal<DeleteTemplateArgs>,
       R"({"id":"t","expectedVersion":"1"})",
       "expectedVersion: invalid type: string \"1\", expected i64"},
      {"GetTemplateArgs", &read_refusal<GetTemplateArgs>, "[]",
       "invalid length 0, expected struct GetTemplateArgs with 1 element"},
      {"ResolveTemplateImagesArgs", &read_refusal<ResolveTemplateImagesArgs>,
       R"({"patientId":"p","slots":[]})", "ok"},
      {"ResolveTemplateImagesArgs", &read_refusal<ResolveTemplateImagesArgs>,
       R"({"patientId":"p"})", "missing field `slots`"},
      {"ResolveTemplateImagesArgs", &read_refusal<ResolveTemplateImagesArgs>,
       R"({"patientId":"p","slots":[{"tag":"a","source":"bogus","extra":{}}]})", "ok"},
      {"SetScreenshotTemplatesArgs", screenshots, R"({"collection":{"schemaVersion":0},"name":1})",
       "ok"},
      {"SetScreenshotTemplatesArgs", screenshots, R"({"expectedDigest":null})",
       "missing field `collection`"},
      {"SetScreenshotTemplatesArgs", screenshots, R"({"collection":{"schemaVersion":"1"}})",
       "collection.schemaVersion: invalid type: string \"1\", expected i64"},
      {"SetScreenshotTemplatesArgs", screenshots,
       R"({"collection":{"schemaVersion":9223372036854775808}})",
       "collection.schemaVersion: invalid value: integer `9223372036854775808`, expected i64"},
      // A frame's rank is a u8: 3.0 is refused with the frame's place in the collection.
      {"SetScreenshotTemplatesArgs", screenshots,
       R"({"collection":{"schemaVersion":1,"templates":[{"id":"tpl:1","name":"N",)"
       R"("background":"#ffffff","textColor":"#000000","logoPosition":"topLeft","cells":[)"
       R"({"x":0,"y":0,"width":0.5,"height":1,"order":1},{"x":0.5,"y":0,"width":0.5,"height":1,)"
       R"("order":3.0}]}]}})",
       "collection.templates[0].cells[1].order: invalid type: floating point `3.0`, expected u8"},
      {"UploadTemplateBackground", background, R"({"mime":"image/png","contentB64":"!!"})", "ok"},
      {"UploadTemplateBackground", background, R"({"mime":"image/png","contentB64":"","name":"x"})",
       "name: unknown field `name`, expected `mime` or `contentB64`"},
      {"UploadTemplateBackground", background, R"(["image/png"])",
       "invalid length 1, expected struct UploadTemplateBackground with 2 elements"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.body);
    EXPECT_EQ(c.read(c.body), c.outcome);
  }
}

// What the host's body reader answers with: the whole text (path, message, position) and
// whether the body was no JSON at all (400) or JSON that is not the record (422).
TEST(TemplateArgs, HostFailuresCarryPathPositionAndCategory) {
  struct Case {
    std::string body;
    std::string message;
    json::ReadFailure category;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0", json::ReadFailure::Syntax},
      {R"({"mime":"image/png",)", "EOF while parsing a value at line 1 column 20",
       json::ReadFailure::Syntax},
      // Refused at the key, before its value is looked at.
      {R"({"mime":"image/png","name":[[[)",
       "name: unknown field `name`, expected `mime` or `contentB64` at line 1 column 26",
       json::ReadFailure::Data},
      {"{\n\"mime\":\"image/png\",\n\"mime\":1}", "duplicate field `mime` at line 3 column 6",
       json::ReadFailure::Data},
      {R"({"mime":"image/png"})", "missing field `contentB64` at line 1 column 20",
       json::ReadFailure::Data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      read_body<UploadTemplateBackground>(c.body);
      ADD_FAILURE() << "read";
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.category(), c.category);
    }
  }
  // The body is its first value: what follows is not looked at.
  EXPECT_EQ(read_body<UploadTemplateBackground>(R"(["image/jpeg","QQ=="] and more {)"),
            (UploadTemplateBackground{"image/jpeg", "QQ=="}));
}

TEST(TemplateArgs, LeftOutMembersReadAsTheirDefaultsInBothForms) {
  const auto fresh = read_body<UploadNewTemplate>(
      R"({"contentB64":"UEs=","outputFormat":"pptx","name":"Recall"})");
  EXPECT_EQ(fresh, (UploadNewTemplate{"Recall", "pptx", TemplateConfig{}, "UEs="}));

  EXPECT_EQ(read_body<UploadGeneratedDocument>(R"(["p","a.docx",["n1"],"UEs="])"),
            (UploadGeneratedDocument{"p", "a.docx", {"n1"}, "UEs="}));
  EXPECT_EQ(read_body<UploadGeneratedDocument>(
                R"({"contentB64":"UEs=","fileName":"a.docx","patientId":"p"})"),
            (UploadGeneratedDocument{"p", "a.docx", {}, "UEs="}));

  // Only the version and the file: name, format and configuration are kept as stored.
  const UploadTemplateRevision file_only{
      3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "UEs="};
  EXPECT_EQ(read_body<UploadTemplateRevision>(R"({"expectedVersion":3,"contentB64":"UEs="})"),
            file_only);
  EXPECT_EQ(read_body<UploadTemplateRevision>(R"([3,null,null,null,null,null,"UEs="])"), file_only);
  const auto full = read_body<UploadTemplateRevision>(
      R"({"expectedVersion":-1,"name":"N","outputFormat":"odt","config":{"tableSlots":null},)"
      R"("expectedFileSha256":"ab","stagedBy":"u1","contentB64":""})");
  EXPECT_EQ(full, (UploadTemplateRevision{-1, "N", "odt", TemplateConfig{}, "ab", "u1", ""}));

  // A save without its digest decodes in either form; the host then refuses it.
  for (const char* body : {R"({"collection":{"schemaVersion":1}})", R"([{"schemaVersion":1}])"}) {
    SCOPED_TRACE(body);
    const auto args = read_body<SetScreenshotTemplatesArgs>(body);
    EXPECT_FALSE(args.expected_digest);
    EXPECT_EQ(keldrin::testing::outcome([&] { required_expected_digest(args); }),
              std::string("ValidationError: ") + kScreenshotSaveNeedsDigest);
  }
  const auto with_digest =
      read_body<SetScreenshotTemplatesArgs>(R"({"collection":[2],"expectedDigest":" AB "})");
  EXPECT_EQ(with_digest.collection.schema_version, 2);
  EXPECT_EQ(required_expected_digest(with_digest), " AB ");
}

// On the wire a positional record must give its nullable members (as null), except where the
// record says they may be left off: the screenshot layouts, a template's configuration and the
// revision's unchanged members.
TEST(TemplateArgs, PositionalFormsEndWhereTheRecordAllows) {
  const auto screenshots = &read_refusal<SetScreenshotTemplatesArgs>;
  const auto new_template = &read_refusal<UploadNewTemplate>;
  const std::vector<BodyCase> cases = {
      {"SetScreenshotTemplatesArgs", screenshots,
       R"([[1,[["tpl:1","N",null,null,"#ffffff","#000000","topLeft"]]]])", "ok"},
      {"SetScreenshotTemplatesArgs", screenshots,
       R"([[1,[["tpl:1","N",null,null,"#ffffff","#000000","topLeft",null,null,true,true,null,)"
       R"([],null,null,[[0,0,1,1]]]]]])",
       "ok"},
      {"SetScreenshotTemplatesArgs", screenshots, R"([[1,[["tpl:1","N",null,null]]]])",
       "[0][1][0]: invalid length 4, expected struct ScreenshotTemplate with 18 elements"},
      {"UploadNewTemplate", new_template, R"(["a","docx",[],""])", "ok"},
      {"UploadNewTemplate", new_template, R"(["a","docx",[[["p","last",null,"",null,null]]],""])",
       "ok"},
      // A picture slot keeps the common rule: its nullable members are given, as null.
      {"UploadNewTemplate", new_template, R"(["a","docx",[[["p","last"]]],""])",
       "[2][0][0]: invalid length 2, expected struct ImageSlot with 6 elements"},
  };
  // A positional body names its failures' places by position.
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.read(c.body), c.outcome);
  }
  const auto positional = read_body<SetScreenshotTemplatesArgs>(
      R"([[1,[["tpl:1","N",null,null,"#ffffff","#000000","topLeft"]]]])");
  const auto keyed = read_body<SetScreenshotTemplatesArgs>(
      R"({"collection":{"schemaVersion":1,"templates":[{"id":"tpl:1","name":"N",)"
      R"("background":"#ffffff","textColor":"#000000","logoPosition":"topLeft"}]}})");
  EXPECT_EQ(positional, keyed);
}

TEST(TemplateArgs, TemplateAnswersAreWrittenByteForByte) {
  DocumentTemplate bare{"t1", "Consent", "docx", TemplateConfig{}, 3, std::nullopt};
  // No digest: the key is left out, not null; no table slots or aliases: only imageSlots.
  EXPECT_EQ(json::to_json_text(bare),
            R"({"id":"t1","name":"Consent","outputFormat":"docx","config":{"imageSlots":[]},)"
            R"("version":3})");

  // Aliases arrive in any order and leave in ascending byte order (capitals first); a key
  // given twice in the body keeps its last value.
  const auto config = read_body<TemplateConfig>(
      R"({"imageSlots":[{"tag":"p1","source":"manualPick"}],"tableSlots":[["kd-table-1","last","n9"]],)"
      R"("customFieldAliases":{"b":"1","a":"x","a":"3","B":"2"}})");
  DocumentTemplate full{"t2", "X-ray", "odt", config, 9, std::string(64, 'a')};
  EXPECT_EQ(json::to_json_text(full),
            R"({"id":"t2","name":"X-ray","outputFormat":"odt","config":{"imageSlots":[{"tag":"p1",)"
            R"("source":"manualPick","tagNodeId":null,"caption":"","requiredRatioW":null,)"
            R"("requiredRatioH":null}],"tableSlots":[{"tag":"kd-table-1","source":"last",)"
            R"("tagNodeId":"n9","caption":""}],"customFieldAliases":{"B":"2","a":"3","b":"1"}},)"
            R"("version":9,"fileSha256":")" +
                std::string(64, 'a') + R"("})");
  EXPECT_EQ(read_body<DocumentTemplate>(json::to_json_text(full)), full);

  EXPECT_EQ(json::to_json_text(ResolvedImage{"p1", std::nullopt, std::nullopt, std::nullopt}),
            R"({"tag":"p1","storedFilename":null,"mime":null,"documentId":null})");
  const ResolvedImage found{"p2", "d1.jpg", "image/jpeg", "d1"};
  EXPECT_EQ(read_body<ResolvedImage>(json::to_json_text(found)), found);
}

TEST(TemplateArgs, CollectionDigestDependsOnTheValuesNotOnHowTheBodySpeltThem) {
  // The empty collection a vault answers before anything was stored.
  const auto empty = read_body<SetScreenshotTemplatesArgs>(R"({"collection":{"schemaVersion":1}})");
  EXPECT_EQ(config::screenshot_collection_digest(empty.collection),
            "32b8b558a3d5ba60eff8955b391aa2d0caad80eafe8b4372f5b35a4c09ff57c0");

  // Defaults left out, an integer for a number, an unknown key: the same collection.
  const std::string spelt_short =
      R"({"collection":{"schemaVersion":1,"templates":[{"id":"tpl:1","name":"N",)"
      R"("background":"#ffffff","textColor":"#000000","logoPosition":"topLeft","stageAspect":2,)"
      R"("version":7}]}})";
  const std::string spelt_long =
      R"({"collection":{"schemaVersion":1,"templates":[{"id":"tpl:1","name":"N","headerText":null,)"
      R"("footerText":null,"background":"#ffffff","textColor":"#000000","logoPosition":"topLeft",)"
      R"("logoMime":null,"logoBase64":null,"showDates":true,"showElapsed":true,"logoBox":null,)"
      R"("textBoxes":[],"dateCaption":null,"elapsedCaption":null,"cells":null,"stageAspect":2.0,)"
      R"("backgroundImage":null}]}})";
  const auto a = read_body<SetScreenshotTemplatesArgs>(spelt_short);
  const auto b = read_body<SetScreenshotTemplatesArgs>(spelt_long);
  EXPECT_EQ(config::screenshot_collection_digest(a.collection),
            config::screenshot_collection_digest(b.collection));
  EXPECT_EQ(config::screenshot_collection_digest(a.collection),
            util::sha256_hex(spelt_long.substr(14, spelt_long.size() - 15)));

  // The answers of the read and of the save.
  EXPECT_EQ(json::to_json_text(config::templates_with_digest(empty.collection)),
            R"({"digest":"32b8b558a3d5ba60eff8955b391aa2d0caad80eafe8b4372f5b35a4c09ff57c0",)"
            R"("collection":{"schemaVersion":1,"templates":[]}})");
  EXPECT_EQ(json::to_json_text(records::ScreenshotTemplatesSaved{3, 2, 1}),
            R"({"templates":3,"droppedBackgrounds":2,"removedBackgrounds":1})");

  auto changed = a.collection;
  changed.templates[0].show_dates = false;
  EXPECT_NE(config::screenshot_collection_digest(changed),
            config::screenshot_collection_digest(a.collection));
}

}  // namespace
}  // namespace keldrin::api
