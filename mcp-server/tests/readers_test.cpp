#include "readers.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/app_error.hpp"
#include "outcome.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;
using testing::outcome;

TEST(McpReaders, PlaceholderCompiles) { SUCCEED(); }

}  // namespace
}  // namespace keldrin::mcp_server
