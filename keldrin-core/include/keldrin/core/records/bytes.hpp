#pragma once
// Raw file content as the service moves it: whole stored files, pictures, template
// packages. Kept as its own alias so that a later switch to another byte container is
// one line.

#include <cstdint>
#include <vector>

namespace keldrin::records {

using Bytes = std::vector<std::uint8_t>;

}  // namespace keldrin::records
