#include "keldrin/client/api_calls.hpp"

#include <algorithm>

namespace keldrin::client {

namespace detail {

std::string post_api_body(HostClient& client, std::string_view operation, std::string body,
                          const RequestOptions& options) {
  auto [status, answer] = client.send_api_request("POST", "/api/" + std::string(operation),
                                                  std::move(body), std::nullopt, options);
  if (status < 200 || status > 299) throw error_from_answer(status, answer);
  return std::move(answer);
}

void fail_decode(const AppError& reader_error) {
  throw AppError::io("decode response: " + reader_error.message());
}

}  // namespace detail

void post_api_null(HostClient& client, std::string_view operation, std::string body,
                   const RequestOptions& options) {
  const std::string answer = detail::post_api_body(client, operation, std::move(body), options);
  try {
    api::decode_null_answer(answer);
  } catch (const json::ReadError& error) {
    detail::fail_decode(error);
  }
}

std::string get_bytes(HostClient& client, std::string_view path,
                      std::optional<std::chrono::milliseconds> timeout,
                      const RequestOptions& options) {
  auto [status, answer] = client.send_api_request("GET", path, "", timeout, options);
  if (status < 200 || status > 299) throw error_from_answer(status, answer);
  return std::move(answer);
}

std::string get_document_file(HostClient& client, std::string_view patient_id,
                              std::string_view file_kind, std::string_view file_name) {
  const std::string path = "/files/" + std::string(patient_id) + "/" + std::string(file_kind) +
                           "/" + std::string(file_name);
  return get_bytes(client, path);
}

std::string_view check_template_id(std::string_view id) {
  const bool valid =
      !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-';
      });
  if (!valid) throw AppError::validation("template id is invalid");
  return id;
}

}  // namespace keldrin::client
