#pragma once
// Request records of the host interface for flat tags. Every key is required; tag types are
// carried as text and checked by the tag service, not here.

#include <cstdint>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// Body of `list_tags`.
struct ListTagsArgs {
  std::string tag_type;

  bool operator==(const ListTagsArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ListTagsArgs)

// Body of `create_tag`.
struct CreateTagArgs {
  std::string name;
  std::string tag_type;

  bool operator==(const CreateTagArgs&) const = default;
};
KELDRIN_JSON_DECLARE(CreateTagArgs)

// Body of `get_document_tags`.
struct GetDocumentTagsArgs {
  std::string document_id;

  bool operator==(const GetDocumentTagsArgs&) const = default;
};
KELDRIN_JSON_DECLARE(GetDocumentTagsArgs)

// Body of `assign_document_tags`: the document's whole new set of tags (its "smart" tags
// stay as they are), replaced only while its tagging version is still `expected_version`.
struct AssignDocumentTagsArgs {
  std::string document_id;
  std::vector<std::string> tag_ids;
  std::int64_t expected_version = 0;

  bool operator==(const AssignDocumentTagsArgs&) const = default;
};
KELDRIN_JSON_DECLARE(AssignDocumentTagsArgs)

// Body of `assign_patient_tags`.
struct AssignPatientTagsArgs {
  std::string patient_id;
  std::vector<std::string> tag_ids;
  std::int64_t expected_version = 0;

  bool operator==(const AssignPatientTagsArgs&) const = default;
};
KELDRIN_JSON_DECLARE(AssignPatientTagsArgs)

}  // namespace keldrin::api
