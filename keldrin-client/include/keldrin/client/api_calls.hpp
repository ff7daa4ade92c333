#pragma once
// The call forms of the host's JSON operations: POST "/api/<operation>" with the arguments as
// a JSON body, and the answer read into the operation's answer type. Include it only where
// answers are read: it brings the record reader with it.

#include <optional>
#include <string>
#include <string_view>

#include "keldrin/client/host_client.hpp"
#include "keldrin/core/api/answer_decoding.hpp"

namespace keldrin::client {

namespace detail {
// The POST, with a status outside 2xx already turned into its error. Throws AppError.
std::string post_api_body(HostClient& client, std::string_view operation, std::string body,
                          const RequestOptions& options);
[[noreturn]] void fail_decode(const AppError& reader_error);
}  // namespace detail

// The operation's answer read as T; an answer that is not a T fails with IoError
// "decode response: …". Throws AppError.
template <class T>
T post_api_json(HostClient& client, std::string_view operation, std::string body,
                const RequestOptions& options = {}) {
  const std::string answer = detail::post_api_body(client, operation, std::move(body), options);
  try {
    return api::decode_answer<T>(answer);
  } catch (const json::ReadError& error) {
    detail::fail_decode(error);
  }
}

// The same with the request record written here. The record writer cannot fail (a non-finite
// number is written as null), so nothing is refused before sending.
template <class Answer, class Request>
Answer post_api_record(HostClient& client, std::string_view operation, const Request& request) {
  return post_api_json<Answer>(client, operation, json::to_json_text(request));
}

// An operation that answers nothing: the body must be JSON null. Throws AppError.
void post_api_null(HostClient& client, std::string_view operation, std::string body,
                   const RequestOptions& options = {});

// A GET whose answer body is the result, whatever it holds. Throws AppError.
std::string get_bytes(HostClient& client, std::string_view path,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      const RequestOptions& options = {});

// A stored file of a patient, read whole: GET "/files/<patient>/<kind>/<name>" with the parts
// as given (the host checks them). Throws AppError.
std::string get_document_file(HostClient& client, std::string_view patient_id,
                              std::string_view file_kind, std::string_view file_name);

// A template id that may stand in a path: 1 to 128 ASCII letters, digits or "-". Throws
// ValidationError "template id is invalid".
std::string_view check_template_id(std::string_view id);

}  // namespace keldrin::client
