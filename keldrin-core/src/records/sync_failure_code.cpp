#include "keldrin/core/records/sync_failure_code.hpp"

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/json_writer.hpp"

namespace keldrin::records {

std::string_view sync_failure_code_name(SyncFailureCode code) noexcept {
  return json::enum_text(code);
}

SyncFailureCode sync_failure_code_from_name(std::string_view name) {
  return json::Codec<SyncFailureCode>::read_name(std::string(name), json::Value());
}

void write_sync_failure_code(json::Writer& writer, SyncFailureCode code) {
  json::Codec<SyncFailureCode>::write(writer, code);
}

SyncFailureCode read_sync_failure_code(const json::Value& value) {
  return json::from_value<SyncFailureCode>(value);
}

namespace {
// The host's messages for the outcomes a workstation tells apart; the host sends them as is.
constexpr std::string_view kAmbiguousMessage =
    "multiple template files were found in the staged edit session";
constexpr std::string_view kReplacedMessage =
    "this staged edit session is stale after the template was replaced; close the word "
    "processor and reopen Edit content";
constexpr std::string_view kNotRecordedMessage = "TEMPLATE_CHANGE_NOT_RECORDED";
constexpr std::string_view kNoSessionMessage = "no staged edit session for this template";
}  // namespace

std::optional<SyncFailureCode> sync_failure_code_for(const AppError& failure,
                                                     std::uint64_t file_bytes) {
  switch (failure.kind()) {
    case ErrorKind::Conflict:
      return failure.message() == kAmbiguousMessage ? SyncFailureCode::Ambiguous
                                                    : SyncFailureCode::Stale;
    case ErrorKind::NotFound:
      return SyncFailureCode::Invalidated;
    case ErrorKind::ValidationError:
      if (failure.message() == kReplacedMessage) return SyncFailureCode::Invalidated;
      if (failure.message() == kNotRecordedMessage) return SyncFailureCode::NotRecorded;
      if (failure.message() == kNoSessionMessage) return std::nullopt;
      return file_bytes > kSyncTooLargeBytes ? SyncFailureCode::TooLarge
                                             : SyncFailureCode::InvalidFormat;
    default:
      return SyncFailureCode::Io;
  }
}

}  // namespace keldrin::records
