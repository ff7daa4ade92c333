#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "import_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "transfer_test_helpers.hpp"

namespace keldrin::transfer {
namespace {

using testing::outcome;
using namespace transfertest;

class TransferExportBundle : public ::testing::Test {
 protected:
  testing::TempDir dir_{"transfer-export"};

  StagedBlob block(const std::string& name, const std::string& bytes) {
    write_bytes(dir_ / name, bytes);
    return {dir_ / name, bytes.size()};
  }

  // The names in the folder that mark a temporary file of the writer.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.find("-tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
  }

  std::string write_outcome(records::Manifest manifest, std::vector<StagedBlob> staged,
                            const fs::path& destination) {
    return outcome([&] {
      write_export_bundle(kPatientFileSignature, std::move(manifest), std::move(staged), nullptr,
                          destination, nullptr);
    });
  }
};

TEST_F(TransferExportBundle, AnExportWithoutBlocksIsHeaderManifestAndFourZeroBytes) {
  const fs::path destination = dir_ / "empty.kdx";
  const std::uint64_t size = write_export_bundle(kPatientFileSignature, minimal_manifest(), {},
                                                 nullptr, destination, nullptr);
  const std::string bytes = read_bytes(destination);
  const std::string manifest = manifest_text_of(destination);
  EXPECT_EQ(size, 10 + manifest.size() + 4);
  EXPECT_EQ(bytes.size(), size);
  EXPECT_EQ(bytes.substr(0, 6), std::string("KDPX\x01\x00", 6));
  EXPECT_EQ(bytes.substr(10 + manifest.size()), std::string(4, '\0'));
  const auto read = json::from_json_text<records::Manifest>(manifest);
  EXPECT_EQ(read.payload_sha256, util::sha256_hex(std::string(4, '\0')));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(TransferExportBundle, CompletesBlockReferencesFromWhatWasWritten) {
  records::Manifest manifest = minimal_manifest();
  manifest.documents = {document("d1", "jpg", 0, 1), document("d2", "jpg", 0, 1),
                        document("d3", "pdf", 2)};
  manifest.documents[0].file_size = 999;  // whatever the caller put there
  const std::vector<std::string> blocks = {"jpeg bytes", "thumb", ""};
  std::vector<StagedBlob> staged;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    staged.push_back(block("b" + std::to_string(i), blocks[i]));
  const fs::path destination = dir_ / "jane.kdx";
  const std::uint64_t size =
      write_export_bundle(kPatientFileSignature, manifest, staged, nullptr, destination, nullptr);
  EXPECT_EQ(size, fs::file_size(destination));

  const auto written = json::from_json_text<records::Manifest>(manifest_text_of(destination));
  for (const records::DocPayload& d : written.documents) {
    const std::string& original = blocks[d.original_blob.index];
    EXPECT_EQ(d.original_blob.sha256, util::sha256_hex(original)) << d.source_id;
    EXPECT_EQ(d.original_blob.len, original.size()) << d.source_id;
    EXPECT_EQ(d.file_size, static_cast<std::int64_t>(original.size())) << d.source_id;
    if (d.thumbnail_blob) {
      EXPECT_EQ(d.thumbnail_blob->sha256, util::sha256_hex(blocks[1]));
      EXPECT_EQ(d.thumbnail_blob->len, blocks[1].size());
    }
  }
  // What the writer publishes, the reader opens and validates.
  OpenedPatientFile opened = open_patient_file(destination);
  EXPECT_EQ(opened.manifest.payload_sha256, opened.payload_digest);
}

TEST_F(TransferExportBundle, ManifestSizeLimitIsExactAndARefusalLeavesTheDestination) {
  // One document's notes pad the manifest to the byte.
  const auto manifest_with_notes = [](std::size_t notes) {
    records::Manifest m = minimal_manifest();
    m.documents = {document("d1", "png", 0)};
    m.documents[0].notes = std::string(notes, 'n');
    return m;
  };
  const fs::path probe = dir_ / "probe.kdx";
  write_export_bundle(kPatientFileSignature, manifest_with_notes(10), {block("png", "picture")},
                      nullptr, probe, nullptr);
  const std::size_t notes_for_limit = 10 + (8'388'608 - manifest_text_of(probe).size());

  const fs::path destination = dir_ / "limit.kdx";
  write_bytes(destination, "the previous export");
  EXPECT_EQ(write_outcome(manifest_with_notes(notes_for_limit + 1), {block("png", "picture")},
                          destination),
            "ValidationError: this export carries too much drawing data to fit one file (8388609 "
            "of a maximum 8388608 bytes of index). Export fewer documents at a time — or a "
            "narrower date window for a document transfer — and send them in two parts.");
  EXPECT_EQ(read_bytes(destination), "the previous export");
  EXPECT_TRUE(temporaries().empty());

  EXPECT_EQ(
      write_outcome(manifest_with_notes(notes_for_limit), {block("png", "picture")}, destination),
      "ok");
  EXPECT_EQ(manifest_text_of(destination).size(), 8'388'608u);
  EXPECT_EQ(open_patient_file(destination).manifest.documents.at(0).notes->size(), notes_for_limit);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(TransferExportBundle, EveryFailureLeavesTheDestinationAndNoTemporaryFile) {
  const fs::path destination = dir_ / "keep.kdx";
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string expected_prefix;
  };
  const auto one_document = [](std::uint32_t original, std::optional<std::uint32_t> thumb) {
    records::Manifest m = minimal_manifest();
    m.documents = {document("d1", "jpg", 0), document("d2", "jpg", original, thumb)};
    return m;
  };
  const std::vector<Case> cases = {
      {"original index equal to the block count",
       [&] {
         return write_outcome(one_document(2, std::nullopt), {block("a", "1"), block("b", "2")},
                              destination);
       },
       "ValidationError: the export lost track of a document's data"},
      {"thumbnail index equal to the block count",
       [&] {
         return write_outcome(one_document(1, 2), {block("a", "1"), block("b", "2")}, destination);
       },
       "ValidationError: the export lost track of a document's data"},
      {"a source file that is gone",
       [&] {
         return write_outcome(one_document(0, std::nullopt), {{dir_ / "absent", 3}}, destination);
       },
       "IoError: "},
      {"a source shorter than declared",
       [&] {
         StagedBlob b = block("short", "12");
         b.length = 3;
         return write_outcome(one_document(0, std::nullopt), {b}, destination);
       },
       "ValidationError: a document changed while it was being exported"},
      {"the flush to the device fails",
       [&] {
         platform::ScopedFsFaults faults(platform::FsOp::FlushFile, 1);
         return write_outcome(one_document(0, std::nullopt), {block("a", "1")}, destination);
       },
       "IoError: sync export file: "},
      {"the rename fails",
       [&] {
         platform::ScopedFsFaults faults(platform::FsOp::Rename, 1);
         return write_outcome(one_document(0, std::nullopt), {block("a", "1")}, destination);
       },
       "IoError: publish export file: "},
  };
  for (const Case& c : cases) {
    write_bytes(destination, "the previous export");
    const std::string result = c.run();
    EXPECT_EQ(result.rfind(c.expected_prefix, 0), 0u) << c.name << ": " << result;
    EXPECT_EQ(read_bytes(destination), "the previous export") << c.name;
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
}

TEST_F(TransferExportBundle, TemporaryNamesCarryTheDestinationNameOrExport) {
  const std::regex random_suffix("[0-9a-f]{16}");
  struct Case {
    fs::path destination;
    std::string kind;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {dir_ / "jane.kdx", "region", "jane.kdx.region-tmp-"},
      {dir_ / "jane.kdx", "bundle", "jane.kdx.bundle-tmp-"},
      {dir_ / std::string("bad\xff.kdx"), "region", "export.region-tmp-"},
      {fs::path("/"), "bundle", "export.bundle-tmp-"},
  };
  for (const Case& c : cases) {
    const fs::path temp = export_container_kind_label(c.destination, c.kind);
    const std::string name = temp.filename().string();
    ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    EXPECT_TRUE(std::regex_match(name.substr(c.prefix.size()), random_suffix)) << name;
    EXPECT_EQ(temp.parent_path(), c.destination.parent_path());
    EXPECT_NE(export_container_kind_label(c.destination, c.kind), temp);
  }
}

TEST_F(TransferExportBundle, StoredFilesAreCarriedAsTheirPlaintext) {
  const storage::FileKeySet keys = import::testing::random_keys();
  const std::string plaintext = "a radiograph, enciphered at rest";
  const fs::path stored = dir_ / "patients" / "p1" / "originals" / "scan.png";
  fs::create_directories(stored.parent_path());
  const std::vector<std::uint8_t> sealed = storage::encode_for_storage(
      std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()), &keys,
      stored);
  write_bytes(stored, std::string(sealed.begin(), sealed.end()));

  records::Manifest manifest = minimal_manifest();
  manifest.documents = {document("d1", "png", 0)};
  const fs::path destination = dir_ / "sealed.kdx";
  write_export_bundle(kPatientFileSignature, manifest, {{stored, plaintext.size()}}, &keys,
                      destination, nullptr);
  OpenedPatientFile opened = open_patient_file(destination);
  const std::vector<std::uint8_t> block =
      read_block_into_memory(opened.container, 0, kInMemoryBlockLimit);
  EXPECT_EQ(std::string(block.begin(), block.end()), plaintext);
}

TEST_F(TransferExportBundle, DeltaDocumentsAreCompletedEntryByEntry) {
  records::DeltaManifest delta;
  delta.format_version = 2;
  delta.created_at = delta.window_from = delta.window_to = "2025-03-07T14:05:09.120Z";
  delta.source_contract_version = 24;
  records::DeltaPatientEntry first;
  first.patient = minimal_manifest().patient;
  first.documents = {document("d1", "jpg", 1)};
  records::DeltaPatientEntry second = first;
  second.documents = {document("d2", "jpg", 0)};
  delta.patients = {first, second};
  const fs::path destination = dir_ / "week.kddx";
  write_export_bundle(kDeltaFileSignature, delta, {block("a", "first"), block("b", "second one")},
                      nullptr, destination, nullptr);
  OpenedDeltaFile opened = open_delta_file(destination);
  EXPECT_EQ(opened.manifest.patients[0].documents[0].file_size, 10);
  EXPECT_EQ(opened.manifest.patients[1].documents[0].file_size, 5);

  delta.patients[1].documents[0].original_blob.index = 2;
  EXPECT_EQ(outcome([&] {
              write_export_bundle(kDeltaFileSignature, delta, {block("a", "1"), block("b", "2")},
                                  nullptr, destination, nullptr);
            }),
            "ValidationError: the export lost track of a document's data");
  EXPECT_EQ(open_delta_file(destination).manifest.patients.size(), 2u);
}

TEST(TransferExportSpace, ReservesAgainstFreeSpaceAndGivesBackWhatIsReleased) {
  ReservedExportBytes counter;
  constexpr std::uint64_t kMiB = 1'048'576;
  const auto free_of = [](std::optional<std::uint64_t> bytes) {
    return [bytes](const fs::path&) { return bytes; };
  };
  auto first = ensure_export_free_space(counter, "/exports/a.kdx", 100 * kMiB, free_of(200 * kMiB));
  EXPECT_EQ(counter.bytes.load(), 100 * kMiB);
  // 100 reserved + 90 asked + 16 margin = 206 MiB needed against 200 free.
  EXPECT_EQ(outcome([&] {
              ensure_export_free_space(counter, "/exports/b.kdx", 90 * kMiB,
                                       free_of(200 * kMiB + 5));
            }),
            "ValidationError: not enough free space to build this export (206 MB needed, 200 MB "
            "free). Free up space, or export a smaller selection.");
  EXPECT_EQ(counter.bytes.load(), 100 * kMiB);
  // Free space that cannot be read does not block an export.
  auto second = ensure_export_free_space(counter, "b.kdx", 5, free_of(std::nullopt));
  EXPECT_EQ(counter.bytes.load(), 100 * kMiB + 5);

  first->release(30 * kMiB);
  first->release(500 * kMiB);  // never more than what remains
  EXPECT_EQ(first->remaining(), 0u);
  EXPECT_EQ(counter.bytes.load(), 5u);
  second.reset();  // the last holder gives back the rest
  EXPECT_EQ(counter.bytes.load(), 0u);
}

TEST_F(TransferExportBundle, TheWriterGivesBackTheRegionsShare) {
  ReservedExportBytes counter;
  auto reservation = ensure_export_free_space(counter, dir_ / "r.kdx", 1000,
                                              [](const fs::path&) { return std::nullopt; });
  records::Manifest manifest = minimal_manifest();
  manifest.documents = {document("d1", "jpg", 0)};
  write_export_bundle(kPatientFileSignature, manifest, {block("a", "12345")}, nullptr,
                      dir_ / "r.kdx", reservation);
  // Region: count (4) + length (4) + 5 bytes.
  EXPECT_EQ(reservation->remaining(), 1000u - 13u);
  EXPECT_EQ(counter.bytes.load(), 1000u - 13u);
  reservation.reset();
  EXPECT_EQ(counter.bytes.load(), 0u);
}

TEST(TransferExportSpace, ConcurrentReleasesNeverGiveBackMoreThanWasReserved) {
  ReservedExportBytes counter;
  auto reservation = ensure_export_free_space(counter, "a.kdx", 5'000,
                                              [](const fs::path&) { return std::nullopt; });
  auto other =
      ensure_export_free_space(counter, "b.kdx", 700, [](const fs::path&) { return std::nullopt; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1'000; ++i) reservation->release(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8,000 releases of one byte against 5,000 reserved: the other export's share stays.
  EXPECT_EQ(reservation->remaining(), 0u);
  EXPECT_EQ(counter.bytes.load(), 700u);
  reservation.reset();
  EXPECT_EQ(counter.bytes.load(), 700u);
}

}  // namespace
}  // namespace keldrin::transfer
