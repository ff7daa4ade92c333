#pragma once
// The life of one keldrin-mcp process: command line, data folder, restore gate, logging,
// the vault opened with its sealed keys, the role catalog, then serving the assistant until
// it closes its side. Answers the exit status: 0 when the peer closed normally, 1 for a
// refused or failed start or an abnormal end of serving, 2 for a usage error.

namespace keldrin::mcp_server {

int run_mcp_server(int argc, const char* const* argv);

}  // namespace keldrin::mcp_server
