#include "keldrin/core/service/request_operation_name.hpp"

namespace keldrin::service {
namespace {

// "/upload-session/" (16) and "/complete" (9) without overlapping: "/upload-session/complete"
// is the session whose id is "complete", not a completion.
constexpr std::size_t kMinUploadCompletePathLength = 25;

}  // namespace

std::string request_operation_name(std::string_view path) {
  if (path.starts_with("/api/")) return std::string(path.substr(5));
  if (path.starts_with("/files/")) return "read_document_bytes";
  if (path.starts_with("/export-original/")) return "export_document";
  if (path.starts_with("/export/")) return "export_patient";
  if (path.starts_with("/library-files/")) return "read_library_document_bytes";
  if (path.starts_with("/upload-stream/")) return "upload_stream";
  if (path == "/upload-library-stream") return "upload_library_stream";
  if (path.starts_with("/template-files/")) return "get_template_file";
  if (path.starts_with("/template-backgrounds/")) return "get_screenshot_templates";
  if (path == "/upload/template") return "create_template";
  if (path == "/upload/generated_document") return "save_generated_document";
  if (path.starts_with("/upload/template/")) return "update_template";
  if (path == "/upload-session") return "upload_session_create";
  if (path == "/upload/template-background") return "store_screenshot_background";
  if (path.starts_with("/upload-session/")) {
    if (path.size() >= kMinUploadCompletePathLength && path.ends_with("/complete")) {
      return "upload_session_complete";
    }
    return "upload_session";
  }
  if (path == "/metrics") return "read_metrics";
  return {};
}

}  // namespace keldrin::service
