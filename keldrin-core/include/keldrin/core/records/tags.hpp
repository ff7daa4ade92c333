#pragma once
// Flat tags of patients and documents.

#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct Tag {
  std::string id;
  std::string name;
  std::string tag_type;  // "document_type", "patient" or "smart"
  std::string created_at;

  bool operator==(const Tag&) const = default;
};
KELDRIN_JSON_DECLARE(Tag)

}  // namespace keldrin::records
