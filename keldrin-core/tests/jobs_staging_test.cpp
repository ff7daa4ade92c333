#include "keldrin/core/jobs/staging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::jobs {
namespace {

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::size_t entries(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(Staging, CanonicalIdsOnlyAreLowerCaseHyphenated) {
  const std::string id = "0b6f1c9e-3d2a-4f55-8e1b-7c0d2e4f6a8b";
  const std::pair<std::string, bool> cases[] = {
      {id, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"0B6F1C9E-3D2A-4F55-8E1B-7C0D2E4F6A8B", false},
      {"{" + id + "}", false},
      {"urn:uuid:" + id, false},
      {"0b6f1c9e3d2a4f558e1b7c0d2e4f6a8b", false},
      {"../../etc/passwd-0000-0000-000000000", false},
      {"", false},
  };
  testing::TempDir data;
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_canonical_uuid(text), canonical);
    std::filesystem::create_directories(upload_temp_dir(data.path(), text));
    remove_upload_temp(data.path(), text);
    EXPECT_EQ(!std::filesystem::exists(upload_temp_dir(data.path(), text)), canonical);
  }
}

TEST(Staging, MetaIsCompactInKeyOrderAndReadsBack) {
  StagedMeta meta{
      "Zähne \"links\".jpg", -5, std::string(64, 'a'), 12, {StagedSource::Type::Data, {}}};
  EXPECT_EQ(staged_meta_to_json(meta),
            "{\"originalFilename\":\"Zähne "
            "\\\"links\\\".jpg\",\"sourceMtimeMs\":-5,\"contentSha256\":\"" +
                std::string(64, 'a') + "\",\"declaredLength\":12,\"source\":{\"type\":\"data\"}}");
  StagedMeta reference{
      "a.pdf", std::nullopt, "ab", 3, {StagedSource::Type::Reference, "/srv/in/a.pdf"}};
  EXPECT_EQ(
      staged_meta_to_json(reference),
      R"({"originalFilename":"a.pdf","sourceMtimeMs":null,"contentSha256":"ab","declaredLength":3,)"
      R"("source":{"type":"reference","path":"/srv/in/a.pdf"}})");
  const StagedMeta back = staged_meta_from_json(staged_meta_to_json(reference));
  EXPECT_EQ(back.source.path, "/srv/in/a.pdf");
  EXPECT_EQ(back.source_mtime_ms, std::nullopt);
}

TEST(Staging, UnreadableMetaIsRefused) {
  const std::string ok_source = R"("source":{"type":"data"})";
  const std::pair<std::string, bool> cases[] = {
      {R"({"originalFilename":"a","contentSha256":"x","declaredLength":1,)" + ok_source + "}",
       true},
      {R"({"originalFilename":"a","contentSha256":"x","declaredLength":1,"extra":[1],)" +
           ok_source + "}",
       true},
      {R"({"originalFilename":"a","contentSha256":"x",)" + ok_source + "}", false},
      {R"({"originalFilename":"a","originalFilename":"b","contentSha256":"x","declaredLength":1,)" +
           ok_source + "}",
       false},
      {R"({"originalFilename":"a","contentSha256":"x","declaredLength":"1",)" + ok_source + "}",
       false},
      {R"({"originalFilename":"a","contentSha256":"x","declaredLength":1,"source":{"type":"reference"}})",
       false},
      {R"({"originalFilename":"a","contentSha256":"x","declaredLength":1,"source":{"type":"link","path":"/x"}})",
       false},
      {R"({"originalFilename":"a","contentSha256":"x","declaredLength":1,)" + ok_source + "} x",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::string& text = c.first;
    SCOPED_TRACE(text);
    EXPECT_EQ(testing::outcome([&] { staged_meta_from_json(text); }),
              c.second ? "ok" : "IoError: the staging metadata is unreadable");
  }
}

TEST(Staging, AMissingMetaIsNothingAndAnEmptyOneIsUnreadable) {
  testing::TempDir folder;
  EXPECT_FALSE(read_staging_meta(folder.path()));
  write_text(folder / "meta.json", "");
  EXPECT_EQ(testing::outcome([&] { read_staging_meta(folder.path()); }),
            "IoError: the staging metadata is unreadable");
}

TEST(Staging, AnUploadIsMovedHashedAndRecorded) {
  testing::TempDir data;
  testing::TempDir incoming;
  const std::string id = util::new_uuid_v4();
  write_text(incoming / "upload.part", "hello");
  const StagedMeta meta =
      stage_uploaded_file(data.path(), id, incoming / "upload.part", "x.jpg", 1700000000000, {});
  const auto folder = upload_temp_dir(data.path(), id);
  EXPECT_FALSE(std::filesystem::exists(incoming / "upload.part"));
  EXPECT_EQ(read_text(folder / "data"), "hello");
  EXPECT_EQ(meta.content_sha256, sha256_hex(std::string_view("hello")));
  EXPECT_EQ(meta.declared_length, 5u);
  const auto stored = read_staging_meta(folder);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->original_filename, "x.jpg");
  EXPECT_EQ(stored->source_mtime_ms, 1700000000000);
  EXPECT_EQ(staged_data_path(*stored, folder), folder / "data");
  EXPECT_EQ(entries(folder), 2u);  // no temporary file stays

  // A digest the caller already knows is taken as it is; the file is not read.
  write_text(incoming / "second.part", "hello");
  const std::string second = util::new_uuid_v4();
  EXPECT_EQ(stage_uploaded_file(data.path(), second, incoming / "second.part", "y.jpg", {}, "given")
                .content_sha256,
            "given");
}

TEST(Staging, AReferenceLeavesTheSourceInPlace) {
  testing::TempDir data;
  testing::TempDir sources;
  write_text(sources / "scan.pdf", "%PDF");
  const std::string id = util::new_uuid_v4();
  const StagedMeta meta =
      stage_source_reference(data.path(), id, sources / "scan.pdf", "scan.pdf", {});
  EXPECT_TRUE(std::filesystem::exists(sources / "scan.pdf"));
  EXPECT_EQ(staged_data_path(meta, "/elsewhere"), sources / "scan.pdf");
  EXPECT_EQ(meta.declared_length, 4u);
  EXPECT_EQ(testing::outcome([&] {
              stage_source_reference(data.path(), util::new_uuid_v4(), sources / "missing.pdf",
                                     "m.pdf", {});
            }),
            "IoError: read source: entity not found");
  EXPECT_EQ(entries(job_staging_root(data.path())), 1u);
}

TEST(Staging, RecordWritesRetryARefusedRenameAndNeverLeaveTheirTemporaryFile) {
  testing::TempDir folder;
  const std::string bytes = "{\"v\":1}";
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size());
  write_text(folder / "meta.json", "old");
  {
    platform::ScopedFsFaults busy(platform::FsOp::Rename, 5);
    write_staging_file_atomically(folder / "meta.json", span);
  }
  EXPECT_EQ(read_text(folder / "meta.json"), bytes);
  {
    platform::ScopedFsFaults busy(platform::FsOp::Rename, 11);
    EXPECT_EQ(testing::outcome([&] { write_staging_file_atomically(folder / "meta.json", span); }),
              "IoError: commit staging metadata: resource busy");
  }
  EXPECT_EQ(read_text(folder / "meta.json"), bytes);
  EXPECT_EQ(entries(folder.path()), 1u);
}

TEST(StagedMetaRecord, SourceIsAnAdjacentlyTaggedValue) {
  const std::string head =
      R"({"originalFilename":"a.jpg","sourceMtimeMs":null,"contentSha256":"ab","declaredLength":3,"source":)";
  struct Case {
    std::string source;
    std::string expected;  // "data", "reference:<path>" or the reader's message
  };
  const Case cases[] = {
      {R"({"type":"data"})", "data"},
      {R"({"type":"data","path":null})", "data"},
      {R"({"path":"/in/a.jpg","type":"reference"})", "reference:/in/a.jpg"},
      {R"(["reference","/in/b.jpg"])", "reference:/in/b.jpg"},
      {R"({"type":{"data":null}})", "data"},
      {R"("data")", R"(invalid type: string "data", expected adjacently tagged enum StagedSource)"},
      {"null", "invalid type: null, expected adjacently tagged enum StagedSource"},
      {R"({"type":"data","path":"/x"})",
       R"(invalid type: string "/x", expected unit variant StagedSource::Data)"},
      {R"({"type":"reference"})", "missing field `path`"},
      {R"({"path":"/x"})", "missing field `type`"},
      {R"({"type":"Data"})", "unknown variant `Data`, expected `data` or `reference`"},
      {R"([{"data":null}])", "invalid type: map, expected variant identifier"},
      {R"(["data"])", "invalid length 1, expected adjacently tagged enum StagedSource"},
      {R"(["data",null,null])", "trailing characters"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      const StagedMeta meta = read_staged_meta(head + c.source + "}");
      got = meta.source.type == StagedSource::Type::Data ? "data" : "reference:" + meta.source.path;
    } catch (const json::ReadError& e) {
      got = e.bare_message();
    }
    EXPECT_EQ(got, c.expected) << c.source;
  }
  // What the staging writes, it reads back.
  StagedMeta meta;
  meta.original_filename = "b.png";
  meta.content_sha256 = "cd";
  meta.declared_length = 9;
  meta.source = {StagedSource::Type::Reference, "/in/b.png"};
  EXPECT_EQ(
      staged_meta_to_json(meta),
      R"({"originalFilename":"b.png","sourceMtimeMs":null,"contentSha256":"cd","declaredLength":9,"source":{"type":"reference","path":"/in/b.png"}})");
  EXPECT_EQ(staged_meta_from_json(staged_meta_to_json(meta)).source.path, "/in/b.png");
  meta.source = {StagedSource::Type::Data, ""};
  EXPECT_EQ(staged_meta_from_json(staged_meta_to_json(meta)).source.type, StagedSource::Type::Data);
  EXPECT_NE(staged_meta_to_json(meta).find(R"("source":{"type":"data"}})"), std::string::npos);
}

}  // namespace
}  // namespace keldrin::jobs
