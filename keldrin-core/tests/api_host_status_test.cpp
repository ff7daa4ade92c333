#include "keldrin/core/api/host_status.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_test_helpers.hpp"
#include "keldrin/core/records/backup.hpp"
#include "keldrin/core/records/clinic_config.hpp"

namespace keldrin::api {
namespace {

using apitest::read_body;

// Writes the record, checks the bytes, and reads them back to the same record, as the
// workstation does with the host's answer.
template <class T>
std::function<void()> written_as(T record, std::string expected) {
  return [record = std::move(record), expected = std::move(expected)] {
    const std::string text = json::to_json_text(record);
    EXPECT_EQ(text, expected);
    EXPECT_EQ(read_body<T>(text), record) << text;
  };
}

TEST(HostStatus, AnswersAreWrittenInKeyOrderAndReadBack) {
  const records::CropRatioPreset square{"sq", "Square", 1, 1, true};
  const records::CropRatioPreset hidden{"pano", "Panorama", 3, 1, false};
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"health at start",
       written_as(HostHealth{}, R"({"status":"ok","uptimeSeconds":0,"contractVersion":24})")},
      {"health later", written_as(HostHealth{"ok", 18446744073709551615u, 24},
                                  R"({"status":"ok","uptimeSeconds":18446744073709551615,)"
                                  R"("contractVersion":24})")},
      {"version without a name", written_as(HostVersion{}, R"({"contractVersion":24})")},
      {"version with a name",
       written_as(HostVersion{24, "RÉCEPTION \"1\""},
                  R"({"contractVersion":24,"serverName":"RÉCEPTION \"1\""})")},
      {"update without notes",
       written_as(HostUpdateManifest{"1.4.0", std::nullopt, "Keldrin-1.4.0.msi", 25,
                                     std::string(64, 'f'), 123456789},
                  R"({"version":"1.4.0","notes":null,"installerName":"Keldrin-1.4.0.msi",)"
                  R"("contractVersion":25,"kduSha256":")" +
                      std::string(64, 'f') + R"(","kduSize":123456789})")},
      {"update with notes",
       written_as(HostUpdateManifest{"1.4.1", "Fixes.\nMore.", "k.msi", 24, "ab", 0},
                  R"({"version":"1.4.1","notes":"Fixes.\nMore.","installerName":"k.msi",)"
                  R"("contractVersion":24,"kduSha256":"ab","kduSize":0})")},
      {"volume space",
       written_as(records::DataVolumeSpace{1024, 4096}, R"({"freeBytes":1024,"totalBytes":4096})")},
      {"backup",
       written_as(
           records::BackupInfo{"backup-2026", 77, "2026-12-18T04:00:00.123Z", "differential"},
           R"({"filename":"backup-2026","sizeBytes":77,)"
           R"("createdAt":"2026-12-18T04:00:00.123Z","backupType":"differential"})")},
      {"backup made", written_as(records::BackupResult{"b1", 10, 250, 2},
                                 R"({"filename":"b1","sizeBytes":10,"durationMs":250,)"
                                 R"("missingSourceDocuments":2})")},
      {"clinic without an offset",
       written_as(records::ClinicConfig{},
                  R"({"utcOffsetMinutes":0,"utcOffsetConfigured":false,"cropRatioPresets":[]})")},
      {"clinic with an offset and presets",
       written_as(records::ClinicConfig{-300, true, {square, hidden}},
                  R"({"utcOffsetMinutes":-300,"utcOffsetConfigured":true,"cropRatioPresets":[)"
                  R"({"id":"sq","label":"Square","w":1,"h":1,"showInCrop":true},)"
                  R"({"id":"pano","label":"Panorama","w":3,"h":1,"showInCrop":false}]})")},
  };
  for (const auto& [name, check] : cases) {
    SCOPED_TRACE(name);
    check();
  }
}

TEST(HostStatus, ServerNameIsTrimmedCleanedAndCut) {
  const std::string sixty_four(64, 'N');
  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "Ä";
  struct Case {
    const char* what;
    std::optional<std::string> raw;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"only blanks and controls", " \t\x01\x7f\n ", std::nullopt},
      {"C1 controls and no-break spaces", "\u00a0\u0085\u009f", std::nullopt},
      {"padded", "  RECEPTION-1\t", "RECEPTION-1"},
      {"controls inside",
       "RE\x07"
       "CEP\x1bTION",
       "RECEPTION"},
      {"not UTF-8", "HOST\xff", std::nullopt},
      {"eighty characters", std::string(80, 'N'), sixty_four},
      {"characters, not bytes", umlauts, umlauts.substr(0, 128)},
      // Cut after 64 characters ends on a blank, which the second trim removes.
      {"blank at the cut", std::string(63, 'N') + " tail", std::string(63, 'N')},
      // Controls go before the cut, so they do not use up characters.
      {"controls do not count", std::string(10, '\x01') + sixty_four + "X", sixty_four},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host_server_name(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt),
              c.name);
  }
}

}  // namespace
}  // namespace keldrin::api
