#include "keldrin/core/api/localsend.hpp"

#include <array>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(
    DeviceInfo, "DeviceInfo", req("alias", &DeviceInfo::alias),
    req("version", &DeviceInfo::version), opt("deviceModel", &DeviceInfo::device_model),
    opt("deviceType", &DeviceInfo::device_type), req("fingerprint", &DeviceInfo::fingerprint),
    opt_skip("port", &DeviceInfo::port), opt_skip("protocol", &DeviceInfo::protocol),
    def("download", &DeviceInfo::download, false), opt_skip("announce", &DeviceInfo::announce))

// What the phone may not know is defaulted: a positional file may end before it.
KELDRIN_JSON_RECORD(FileInfo, "FileInfo", req("id", &FileInfo::id),
                    req("fileName", &FileInfo::file_name), req("size", &FileInfo::size),
                    def("fileType", &FileInfo::file_type), def("sha256", &FileInfo::sha256))

KELDRIN_JSON_RECORD(PrepareUploadRequest, "PrepareUploadRequest",
                    def("info", &PrepareUploadRequest::info),
                    req("files", &PrepareUploadRequest::files))

KELDRIN_JSON_RECORD(PrepareUploadResponse, "PrepareUploadResponse",
                    req("sessionId", &PrepareUploadResponse::session_id),
                    req("files", &PrepareUploadResponse::files))

std::optional<PrepareUploadRequest> read_prepare_upload_body(std::string_view body) {
  try {
    return json::read_record_from_bytes<PrepareUploadRequest>(body, json::ReadMode::Host);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding is lenient, as browsers and phones expect: a "%" without two hex digits
// stays as it is, and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  if (util::is_valid_utf8(bytes)) return bytes;
  return util::utf32_to_utf8(util::utf8_to_utf32(bytes));
}

// Fills the named fields from the query; each field is given at most once.
template <std::size_t N>
void read_query(std::string_view query,
                const std::array<std::pair<std::string_view, std::string*>, N>& fields) {
  std::array<bool, N> seen{};
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].first != name) continue;
      if (seen[i]) throw AppError::validation("duplicate field `" + name + "`");
      seen[i] = true;
      *fields[i].second = form_decode(raw_value);
    }
  }
}

}  // namespace

LocalSendUploadQuery read_localsend_upload_query(std::string_view query) {
  LocalSendUploadQuery out;
  read_query<3>(
      query, {{{"sessionId", &out.session_id}, {"fileId", &out.file_id}, {"token", &out.token}}});
  return out;
}

LocalSendCancelQuery read_localsend_cancel_query(std::string_view query) {
  LocalSendCancelQuery out;
  read_query<1>(query, {{{"sessionId", &out.session_id}}});
  return out;
}

}  // namespace keldrin::api
