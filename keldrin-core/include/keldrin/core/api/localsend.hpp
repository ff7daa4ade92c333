#pragma once
// The LocalSend (protocol version 2) records of the phone inbox's receiver: its own device
// description, the phone's prepare-upload announcement and its answer, and the query strings
// of the upload and cancel routes. Member names are the protocol's; the records check shape
// and types only, the receiver's routes check the contents.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// A device description: written by the receiver's info and register routes, and read from
// the announcements of other devices on the multicast group. `port`, `protocol` and
// `announce` are left out of the written object when they hold no value; `deviceModel` and
// `deviceType` are written as null.
struct DeviceInfo {
  std::string alias;
  std::string version;  // protocol version, "2.0" for this receiver
  std::optional<std::string> device_model;
  std::optional<std::string> device_type;
  std::string fingerprint;
  std::optional<std::uint16_t> port;
  std::optional<std::string> protocol;  // "https" for this receiver
  bool download = false;                // this receiver offers no downloads
  std::optional<bool> announce;

  bool operator==(const DeviceInfo&) const = default;
};
KELDRIN_JSON_DECLARE(DeviceInfo)

// One file the phone offers; other members (a preview, metadata) are skipped.
struct FileInfo {
  std::string id;
  std::string file_name;
  std::uint64_t size = 0;
  std::optional<std::string> file_type;  // the phone's MIME type
  std::optional<std::string> sha256;     // the phone's digest of the file

  bool operator==(const FileInfo&) const = default;
};
KELDRIN_JSON_DECLARE(FileInfo)

// POST /api/localsend/v2/prepare-upload. `info` is the sender's own description, kept as
// given without checking its shape (phones of other versions describe themselves
// differently); null reads as none.
struct PrepareUploadRequest {
  std::optional<json::Value> info;
  std::map<std::string, FileInfo> files;  // by the phone's file id
};
KELDRIN_JSON_DECLARE(PrepareUploadRequest)

// The prepare-upload route takes its body optionally: a body that does not read (not JSON, or
// not the record) is no body, which the route answers with status 400 and this text.
inline constexpr char kInvalidPrepareUploadBody[] = "invalid body";

// The body read as the host reads request bodies, or nullopt when it does not read.
std::optional<PrepareUploadRequest> read_prepare_upload_body(std::string_view body);

// The session the phone names in its uploads, and for each accepted file the token it must
// present with that file.
struct PrepareUploadResponse {
  std::string session_id;
  std::map<std::string, std::string> files;  // file id -> token

  bool operator==(const PrepareUploadResponse&) const = default;
};
KELDRIN_JSON_DECLARE(PrepareUploadResponse)

// The query of POST /api/localsend/v2/upload. A key that is missing leaves its text empty;
// the route refuses what it needs and did not get.
struct LocalSendUploadQuery {
  std::string session_id;
  std::string file_id;
  std::string token;

  bool operator==(const LocalSendUploadQuery&) const = default;
};

// The query of POST /api/localsend/v2/cancel.
struct LocalSendCancelQuery {
  std::string session_id;

  bool operator==(const LocalSendCancelQuery&) const = default;
};

// What the routes answer (status 400) before the decoder's text when a query does not decode.
inline constexpr char kQueryRejectPrefix[] = "Failed to deserialize query string: ";

// Read a query string (without the "?"), its names and values decoded as
// application/x-www-form-urlencoded text ("+" is a space, "%XX" a byte, invalid UTF-8 replaced).
// Keys the record does not know are skipped. A known key given twice throws ValidationError
// "duplicate field `<key>`": two tokens in one request must not leave the receiver to guess
// which one the phone meant.
LocalSendUploadQuery read_localsend_upload_query(std::string_view query);
LocalSendCancelQuery read_localsend_cancel_query(std::string_view query);

}  // namespace keldrin::api
