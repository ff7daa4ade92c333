#include "keldrin/core/records/tags.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(Tag, "Tag", req("id", &Tag::id), req("name", &Tag::name),
                    req("tagType", &Tag::tag_type), req("createdAt", &Tag::created_at))

}  // namespace keldrin::records
