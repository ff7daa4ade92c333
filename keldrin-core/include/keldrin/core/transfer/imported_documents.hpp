#pragma once
// Turning the documents of a patient file into stored documents: the original (and a
// thumbnail) go through the encrypted file store into the patient's folders, then the row and
// its tag, taxonomy and time-tag links are written. Also the check that tells whether a
// patient already holds an incoming document, which decides what a merge skips.
//
// Files are written before their row and are outside the database transaction: every file
// written is appended to the caller's written-files list the moment it is complete, and the
// caller removes them when the import does not commit. Nothing here deletes a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/transfer/catalog_merge.hpp"
#include "keldrin/core/transfer/container.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::transfer {

inline constexpr char kFileChangedDuringImport[] =
    "the file changed while it was being imported, so nothing was stored";
inline constexpr char kInvalidAppointmentNumber[] =
    "the patient file has an invalid appointment number";
// A media type that is not a plain type/subtype is stored as this.
inline constexpr char kFallbackMimeType[] = "application/octet-stream";

// How the row's thumbnail came to be.
enum class ThumbPipeline : std::int64_t {
  None = 0,         // no thumbnail
  Regenerated = 1,  // made from the stored original after its orientation was reset
  Copied = 2,       // the sender's thumbnail, kept as it came
};

// The stored files one import wrote, in the order written.
using WrittenFiles = std::vector<std::filesystem::path>;

// What the duplicate check compares: the manifest's digest of an original too large to read
// into memory, or the original's bytes.
struct ContentDigest {
  std::string sha256;
};
using DocumentContent = std::variant<ContentDigest, std::vector<std::uint8_t>>;

// The incoming media type when it is a plain "type/subtype" of RFC 6838 name characters,
// otherwise kFallbackMimeType: the row's type is later sent as a Content-Type header.
std::string sanitize_mime_type(std::string_view mime_type);

// Block `ref.index` read whole and checked against the reference's length and digest.
// ValidationError "the file references a missing data block (#n)", the block reader's
// errors, or kFileChangedDuringImport.
std::vector<std::uint8_t> read_checked_block(ContainerIndex& container,
                                             const records::BlobRef& ref);

DocumentContent load_document_content(ContainerIndex& container,
                                      const records::DocPayload& document);
// Of a digest: its text. Of bytes: their SHA-256 after the JPEG orientation reset (a stored
// original went through the same reset), or of the bytes as they are when it changes nothing.
std::string content_fingerprint(const DocumentContent& content);

// A stored document of the patient with the same original name, declared size and content,
// or none. A candidate whose stored file cannot be read is logged and passed over.
std::optional<std::string> find_identical_stored_document(db::Pool& pool,
                                                          const std::filesystem::path& data_folder,
                                                          std::string_view patient_id,
                                                          const records::DocPayload& document,
                                                          const storage::FileKeySet* keys,
                                                          const DocumentContent& content);

// One entry per document of the file, in file order: the id of the patient's stored document
// holding the same file, or none.
std::vector<std::optional<std::string>> find_held_documents(
    db::Pool& pool, const std::filesystem::path& data_folder, std::string_view patient_id,
    const storage::FileKeySet* keys, OpenedPatientFile& file);

struct HeldDocumentCounts {
  std::uint64_t documents_new = 0;
  std::uint64_t documents_identical = 0;
};
HeldDocumentCounts count_held_documents(db::Pool& pool, const std::filesystem::path& data_folder,
                                        std::string_view patient_id,
                                        const storage::FileKeySet* keys, OpenedPatientFile& file);

// The maps of the catalog merge that a document's links go through.
struct DocumentLinkMaps {
  const IdMap& tags;
  const IdMap& taxonomy;
  const IdMap& time_categories;
};

// Stores one document inside the caller's transaction and answers its new id. Fails with
// ValidationError kInvalidAppointmentNumber for a time tag below 1, the block checks' errors,
// the file store's errors, or DatabaseError; files written before the failure stay listed in
// `written`.
std::string import_transfer_document(db::Connection& connection, const storage::FileKeySet* keys,
                                     const records::DocPayload& document, ContainerIndex& container,
                                     std::string_view patient_id,
                                     const std::filesystem::path& originals_dir,
                                     const std::filesystem::path& thumbnails_dir,
                                     std::string_view timestamp, const DocumentLinkMaps& maps,
                                     WrittenFiles& written);

}  // namespace keldrin::transfer
