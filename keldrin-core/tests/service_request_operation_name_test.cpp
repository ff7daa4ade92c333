#include "keldrin/core/service/request_operation_name.hpp"

#include <gtest/gtest.h>

namespace keldrin::service {
namespace {

TEST(RequestOperationName, PathsMapToTheirOperations) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/api/list_users", "list_users"},
      {"/api/", ""},
      {"/api", ""},
      {"/api/a/b", "a/b"},
      {"/api/list%5Fusers", "list%5Fusers"},  // escapes are not decoded
      {"/files/doc-1", "read_document_bytes"},
      {"/Files/doc-1", ""},
      {"/files", ""},
      {"/export-original/doc-1", "export_document"},
      {"/export-original", ""},
      {"/export/p-1", "export_patient"},
      {"/library-files/l-1", "read_library_document_bytes"},
      {"/upload-stream/s", "upload_stream"},
      {"/upload-library-stream", "upload_library_stream"},
      {"/upload-library-stream/", ""},
      {"/template-files/t", "get_template_file"},
      {"/template-backgrounds/bg.png", "get_screenshot_templates"},
      {"/upload/template", "create_template"},
      {"/upload/template/tpl-1", "update_template"},
      {"/upload/template-background", "store_screenshot_background"},
      {"/upload/generated_document", "save_generated_document"},
      {"/upload-session", "upload_session_create"},
      {"/upload-session/3f2a", "upload_session"},
      {"/upload-session/3f2a/complete", "upload_session_complete"},
      {"/upload-session//complete", "upload_session_complete"},  // 25 characters
      {"/upload-session/complete", "upload_session"},            // 24: a session named "complete"
      {"/upload-session/3f2a/complete/", "upload_session"},
      {"/metrics", "read_metrics"},
      {"/metrics/", ""},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(request_operation_name(c.path), c.name);
  }
}

}  // namespace
}  // namespace keldrin::service
