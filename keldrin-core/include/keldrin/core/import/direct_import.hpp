#pragma once
// The direct import that keldrin-mcp runs: files already on this machine's disk become stored
// documents of one patient, one after another, without the job queue. Each file is stored
// through the file store, read back and compared with its digest (a file that fails is
// removed again), dated, given a thumbnail and preview when it is a picture, recorded as a
// document row and tagged. A problem with one file becomes a sentence in the result and the
// import goes on; a file is either fully recorded or leaves nothing behind.
// Blocking (file, picture and database work): run it on a blocking worker.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/records/import.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::import {

// Files from this size on are streamed into the store and never held whole in memory.
inline constexpr std::uint64_t kDirectImportStreamThreshold = 268'435'456;

struct ImportFilesRequest {
  std::string patient_id;               // a UUID; anything else is refused before any write
  std::vector<std::string> file_paths;  // imported in this order, each used as given
  std::vector<std::string> tag_ids;     // flat tags for every new document
  std::vector<std::string> node_ids;    // taxonomy nodes for every new document
  // Document time per path (milliseconds since 1970, UTC), keyed by the path text as given.
  std::map<std::string, std::uint64_t> file_times_ms;
  bool skip_smart_tags = false;
};

// The shared result shape; `skipped` is always 0 here.
using ImportResult = records::ImportResult;

// The result as the MCP tools answer it: {"imported":…,"skipped":…,"errors":[…],"documentIds":[…]}.
std::string import_result_json(const ImportResult& result);

using FreeBytesProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct DirectImportContext {
  std::filesystem::path storage_root;  // the data folder holding `patients/`
  FreeBytesProbe free_space;           // empty: the volume's real free space
  std::uint64_t streaming_threshold = kDirectImportStreamThreshold;
  const storage::FileKeySet* keys = nullptr;  // none: files are stored as they are
  std::shared_ptr<db::Pool> pool;
};

// Throws ValidationError ("Invalid UUID: …") for a patient id that is no UUID and IoError
// when the patient's originals folder cannot be created; nothing is written in either case.
// Every other problem is a sentence in `errors`.
ImportResult import_files_from_disk(const DirectImportContext& context,
                                    const ImportFilesRequest& request);

// --- Steps, public for their own tests -------------------------------------------------

// Large files, and videos (webm, mp4, mov) when a key set is given, go through the store in
// chunks.
bool should_stream_import(std::string_view stored_file_name, std::uint64_t length,
                          std::uint64_t threshold, bool has_keys);

struct StoredImport {
  std::string content_sha256;  // of the source's bytes
  std::uint64_t stored_length = 0;
  bool streamed = false;
};
struct StoreFailure {
  std::string text;  // "could not read the source file", "could not be stored", …
};

// Copies the source into the store at `stored_path`, reads it back and compares; a stored
// file that fails is removed. JPEGs stored in memory get their orientation tag reset to 1;
// the digest is still that of the source.
std::variant<StoredImport, StoreFailure> store_imported_file(
    const std::filesystem::path& source, const std::filesystem::path& stored_path,
    std::uint64_t length, std::uint64_t threshold, const storage::FileKeySet* keys);

struct DirectImportPictures {
  std::optional<std::string> thumbnail_file_name;
  std::optional<std::int64_t> preview_state;  // 1 written, 2 not needed; none: left pending
  std::optional<std::string> failure;         // the sentence for the result
};
DirectImportPictures make_import_picture_derivatives(const std::filesystem::path& storage_root,
                                                     std::string_view patient_id,
                                                     const std::filesystem::path& stored_path,
                                                     std::string_view stored_file_name,
                                                     const storage::FileKeySet* keys);

}  // namespace keldrin::import
