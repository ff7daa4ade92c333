#pragma once
// The body of an update package download. A pump thread reads the package in pieces into a
// channel of two and waits a bounded time for the client to take each, so a client that stalls
// gives the download's `update_downloads` permit back instead of holding it for as long as it
// keeps the connection open.

#include <chrono>
#include <cstddef>
#include <memory>

#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/server/http.hpp"

namespace keldrin::server {

// 200 whose body is the whole open `package` (its length as content-length; the handler adds
// its own headers). The pump ends at the end of the file, when a piece waited longer than
// `chunk_deadline` (milliseconds::max(): no limit) or the client went away, or on a read error;
// the body then ends broken unless every byte was sent. `permit` is released when the pump
// ends. Throws IoError when the package's length cannot be read or no thread can be started.
Response start_update_package_stream(platform::UniqueFd package, std::shared_ptr<void> permit,
                                     std::size_t chunk_size,
                                     std::chrono::milliseconds chunk_deadline);

}  // namespace keldrin::server
