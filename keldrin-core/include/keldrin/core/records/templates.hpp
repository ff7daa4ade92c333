#pragma once
// Requests on document templates (the template itself is in document_template.hpp),
// the picture slots they resolve, and the sync report of staged
// Word-edit copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/document_template.hpp"

namespace keldrin::records {

struct CreateTemplateRequest {
  std::string name;
  std::string output_format;
  TemplateConfig config;
};

// Changes the catalog entry without touching the file; every member must be given, so that
// an edit never resets a configuration the sender merely left out.
struct UpdateTemplateRequest {
  std::string id;
  std::string name;
  std::string output_format;
  TemplateConfig config;
  std::int64_t expected_version = 0;

  bool operator==(const UpdateTemplateRequest&) const = default;
};
KELDRIN_JSON_DECLARE(UpdateTemplateRequest)

struct ResolveSlot {
  std::string tag;
  std::string source;  // "initial", "last" or "manualPick"
  std::optional<std::string> tag_node_id;
  std::optional<std::string> manual_document_id;

  bool operator==(const ResolveSlot&) const = default;
};
KELDRIN_JSON_DECLARE(ResolveSlot)

// The three optional members are present together (resolved) or absent together.
struct ResolvedImage {
  std::string tag;
  std::optional<std::string> stored_filename;
  std::optional<std::string> mime;
  std::optional<std::string> document_id;

  bool operator==(const ResolvedImage&) const = default;
};
KELDRIN_JSON_DECLARE(ResolvedImage)

enum class TemplateSyncState {
  Synced,
  Pending,
  Imported,
  Failed,
  Stale,
  Invalidated,
  Missing,
  EditingOnHost,
  HeldForOtherUser,
};

enum class SyncFailureCode {
  InvalidFormat,
  TooLarge,
  Stale,
  Invalidated,
  Ambiguous,
  Io,
  NotRecorded
};

struct TemplateSyncEntry {
  std::string template_id;
  TemplateSyncState state = TemplateSyncState::Missing;
  std::int64_t version = 0;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::int64_t> synced_ms;
  std::optional<SyncFailureCode> failure_code;
  bool editor_lock_present = false;
  bool staged_by_other_user = false;
};

}  // namespace keldrin::records
