#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::mcp {
namespace {

constexpr std::string_view kReceiptKey = "mcpPolicySignedAt";
constexpr std::string_view kReceiptReadFailed = "MCP policy signing receipt could not be read";
constexpr std::string_view kReceiptSaveFailed = "MCP policy signing receipt could not be saved";

// The receipt key of the settings file; a value that is no text counts as no receipt.
struct ReceiptView {
  json::Tolerant<std::string> signed_at;
};
KELDRIN_JSON_RECORD(ReceiptView, "Settings", def("mcpPolicySignedAt", &ReceiptView::signed_at))

// The settings document: an empty object when there is no file; nullopt when the file
// cannot be read or does not hold a JSON object.
std::optional<json::Value> read_settings_document(const std::filesystem::path& data_folder) {
  const std::filesystem::path path = config::settings_file_path(data_folder);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return json::Value::object();
    return std::nullopt;
  }
  std::string text;
  char buffer[16 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  try {
    json::Value document = json::parse(text);
    if (document.type() != json::Type::Object) return std::nullopt;
    return document;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> mcp_policy_signed_at(const std::filesystem::path& data_folder) {
  const std::optional<json::Value> document = read_settings_document(data_folder);
  if (!document) throw AppError::io(std::string(kReceiptReadFailed));
  ReceiptView view;
  try {
    view = json::from_value<ReceiptView>(*document);
  } catch (const json::ReadError&) {
    // A repeated receipt key: which one counts is not ours to guess, and the answer decides
    // whether an unsigned permission file may pass.
    throw AppError::io(std::string(kReceiptReadFailed));
  }
  if (!view.signed_at.value) return std::nullopt;
  return std::move(*view.signed_at.value);
}

void record_mcp_policy_signing(const std::filesystem::path& data_folder,
                               std::string_view signed_at) {
  try {
    const config::SettingsLock held(data_folder);
    config::put_settings_keys(
        held, data_folder,
        {json::Member{std::string(kReceiptKey), json::Value::string(std::string(signed_at)), {}}});
  } catch (const AppError&) {
    // A file that cannot be read or holds no settings object is left as it is.
    throw AppError::io(std::string(kReceiptSaveFailed));
  }
}

}  // namespace keldrin::mcp
