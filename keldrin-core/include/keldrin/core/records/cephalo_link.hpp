#pragma once
// The vault's bookkeeping of the bridge to the external cephalometric program: which
// external patient record a vault patient is linked to, which documents were sent there,
// which of its export files were brought back, and the documents a push may send. Only
// identifiers, digests, generated file names and times; never a patient's name.

#include <cstdint>
#include <optional>
#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// A cached hint, never proof: the external program's own database can be reset or
// replaced, so callers verify the external record before relying on it.
struct CephaloLink {
  std::string patient_id;
  std::int64_t cephalo_patient_id = 0;  // the external program's patient key
  std::string created_at;
  std::string updated_at;

  bool operator==(const CephaloLink&) const = default;
};
KELDRIN_JSON_DECLARE(CephaloLink)

// A document already sent, with the external program's id of the image.
struct CephaloPushedImage {
  std::string document_id;
  std::string patient_id;
  std::int64_t cephalo_image_id = 0;
  std::string pushed_at;

  bool operator==(const CephaloPushedImage&) const = default;
};

// An export file already imported, keyed per patient by the digest of its bytes.
struct CephaloImportedExport {
  std::string id;
  std::string patient_id;
  std::string file_name;
  std::string sha256;
  std::optional<std::string> document_id;  // none once that document was deleted
  std::string imported_at;

  bool operator==(const CephaloImportedExport&) const = default;
};

// A candidate of a push, with a short label of the document's most specific tags.
struct CephaloPushableImage {
  std::string document_id;
  std::string stored_filename;
  std::string file_type;
  std::int64_t file_size = 0;
  std::string tag_label;

  bool operator==(const CephaloPushableImage&) const = default;
};

}  // namespace keldrin::records
