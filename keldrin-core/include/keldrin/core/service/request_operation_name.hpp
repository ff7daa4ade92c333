#pragma once
// The operation that a request to the host's HTTPS interface invokes, named as the service
// operations and the permission tables name it, so one permission check covers the JSON
// operations and the file, upload, export and metrics paths alike. Pure; safe on any thread.

#include <string>
#include <string_view>

namespace keldrin::service {

// The operation name of a request path: "/api/<name>" gives <name>; the file, upload,
// export and metrics paths give their fixed names; anything else the empty name (whose
// permission is the check's decision). Looks at the path only, byte-exact and
// case-sensitive, without decoding percent escapes.
std::string request_operation_name(std::string_view path);

}  // namespace keldrin::service
