#pragma once
// The `code` of a template's sync-failure marker: why the upload of a staged edit failed.
// The code travels as one of seven fixed names; the marker's reader and writer use these
// as the value reader and writer of the key `code`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "keldrin/core/records/templates.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin {
class AppError;
}  // namespace keldrin

namespace keldrin::json {
class Value;
class Writer;
}  // namespace keldrin::json

namespace keldrin::records {

// The failure reasons of a template synchronisation travel as snake_case words.
KELDRIN_JSON_ENUM(SyncFailureCode, {SyncFailureCode::InvalidFormat, "invalid_format"},
                  {SyncFailureCode::TooLarge, "too_large"}, {SyncFailureCode::Stale, "stale"},
                  {SyncFailureCode::Invalidated, "invalidated"},
                  {SyncFailureCode::Ambiguous, "ambiguous"}, {SyncFailureCode::Io, "io"},
                  {SyncFailureCode::NotRecorded, "not_recorded"})
// Markers written by other programs may hold the data-less object form {"io": null}.
KELDRIN_JSON_UNIT_OBJECT_FORM(SyncFailureCode)

// "invalid_format", "too_large", "stale", "invalidated", "ambiguous", "io", "not_recorded".
std::string_view sync_failure_code_name(SyncFailureCode code) noexcept;

// The code whose name is exactly the text (case-sensitive, no trimming). Anything else
// throws json::ReadError "unknown variant `<text>`, expected one of `invalid_format`, …".
SyncFailureCode sync_failure_code_from_name(std::string_view name);

// Writes the name as a JSON string; no other form is ever written.
void write_sync_failure_code(json::Writer& writer, SyncFailureCode code);

// Reads the name from a JSON string, or from the data-less enumeration form: an object whose
// only key is the name and whose value is null ({"io": null}). Every other value is a
// json::ReadError, which fails the whole marker.
SyncFailureCode read_sync_failure_code(const json::Value& value);

// A file above this many bytes (25 MiB, the host's limit for a template file) that the host
// refuses is recorded as too large rather than as a bad format.
inline constexpr std::uint64_t kSyncTooLargeBytes = 26'214'400;

// The code recorded when sending a staged template edit of `file_bytes` bytes failed with
// `failure`; nullopt when no sync-failure marker is to be written (the edit session is gone).
// The error comes back from the host over the wire, where it carries its kind and message
// only, so the few outcomes the host tells apart by message are matched whole and exactly.
std::optional<SyncFailureCode> sync_failure_code_for(const AppError& failure,
                                                     std::uint64_t file_bytes);

}  // namespace keldrin::records
