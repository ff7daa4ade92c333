#pragma once
// Flat tags of patients and documents.

#include <string>

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

struct Tag {
  std::string id;
  std::string name;
  std::string tag_type;  // "document_type", "patient" or "smart"
  std::string created_at;

  bool operator==(const Tag&) const = default;
};
KELDRIN_JSON_RECORD(Tag, "Tag",
                    req("id", &Tag::id),
                    req("name", &Tag::name),
                    req("tagType", &Tag::tag_type),
                    req("createdAt", &Tag::created_at))

}  // namespace keldrin::records
