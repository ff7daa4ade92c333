#include "tool_checks.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::mcp_server {
namespace {

records::TaxNode node(std::string id, std::int64_t version,
                      std::vector<records::TaxNode> children = {}) {
  records::TaxNode n;
  n.id = std::move(id);
  n.version = version;
  n.children = std::move(children);
  return n;
}

TEST(McpToolChecks, NodeVersionIsFoundDepthFirstAndTheFirstMatchWins) {
  const std::vector<records::TaxNode> roots = {
      node("a", 1, {node("a1", 2, {node("deep", 3)}), node("dup", 4)}),
      node("dup", 5),
      node("b", 6),
  };
  EXPECT_EQ(find_node_version(roots, "deep"), 3);
  EXPECT_EQ(find_node_version(roots, "dup"), 4);
  EXPECT_EQ(find_node_version(roots, "b"), 6);
  EXPECT_EQ(find_node_version(roots, "B"), std::nullopt);
  EXPECT_EQ(find_node_version({}, "a"), std::nullopt);
}

TEST(McpToolChecks, ImportedDocumentIsTheFirstUnknownOne) {
  auto documents = [](std::vector<std::string> ids) {
    std::vector<records::Document> out;
    for (auto& id : ids) {
      records::Document d;
      d.id = std::move(id);
      out.push_back(std::move(d));
    }
    return out;
  };
  const auto known = collect_document_ids(documents({"old1", "old2"}));
  EXPECT_EQ(find_imported_document(documents({"old2", "new", "old1", "newer"}), known)->id, "new");
  EXPECT_EQ(find_imported_document(documents({"old1", "old2"}), known), std::nullopt);
  EXPECT_EQ(find_imported_document(documents({"first", "second"}), {})->id, "first");
}

TEST(McpToolChecks, OnlyTheChunkedEnvelopeIsRefused) {
  testing::TempDir dir;
  const auto write = [&](const char* name, std::string bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  // The envelope magic, then the version as 16-bit little-endian.
  const std::string magic(storage::kEnvelopeMagic);
  EXPECT_EQ(testing::outcome([&] {
              refuse_streaming_envelope(write("v3", magic + std::string("\x03\x00", 2) + "xx"));
            }),
            std::string("ValidationError: ") + kStreamingEnvelopeRefusal);
  for (const auto& file :
       std::vector<std::pair<const char*, std::string>>{{"v2", magic + std::string("\x02\x00", 2)},
                                                        {"v1", magic + std::string("\x01\x00", 2)},
                                                        {"plain", "plain text"},
                                                        {"short", "KD"}}) {
    EXPECT_EQ(testing::outcome([&] { refuse_streaming_envelope(write(file.first, file.second)); }),
              "ok")
        << file.first;
  }
  EXPECT_EQ(testing::outcome([&] { refuse_streaming_envelope(dir.path() / "missing"); }), "ok");
}

TEST(McpToolChecks, ImportSourcesMustLieOutsideTheDataFolder) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data / "patients");
  std::filesystem::create_directories(dir.path() / "inbox");
  const std::string outside = (dir.path() / "inbox" / "a.jpg").string();
  const std::string refused =
      "ValidationError: Import sources must be outside the Keldrin data folder.";
  const auto check = [&](std::vector<std::string> sources) {
    return testing::outcome([&] { check_import_sources(data / "patients", sources); });
  };
  EXPECT_EQ(check({}), "ok");
  EXPECT_EQ(check({outside}), "ok");
  EXPECT_EQ(check({outside, (data / "patients" / "p" / "x.jpg").string()}), refused);
  EXPECT_EQ(check({(data / "new.jpg").string()}), refused);
  EXPECT_EQ(check({(dir.path() / "inbox" / ".." / "data").string()}), refused);
}

}  // namespace
}  // namespace keldrin::mcp_server
