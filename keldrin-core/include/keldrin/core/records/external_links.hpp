#pragma once
// Links from a patient to the same patient in an outside system.

#include <optional>
#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct ExternalLink {
  std::string id;
  std::string system;
  std::string instance;
  std::string external_id;
  std::string patient_id;
  std::optional<std::string> label;
  std::string created_at;
};
KELDRIN_JSON_DECLARE(ExternalLink)

}  // namespace keldrin::records
