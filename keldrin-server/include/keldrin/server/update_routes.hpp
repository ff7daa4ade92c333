#pragma once
// The update package a host offers its client workstations: `/update/manifest` tells what is
// offered, `/update/kdu` streams the package after checking that the file on disk is still
// the one that was offered. Both answer bare statuses with empty bodies when they cannot serve.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "keldrin/server/http.hpp"

namespace keldrin::server {

class Gate;
struct HostContext;

struct UpdateOffer {
  std::filesystem::path package_path;  // never sent
  std::string version;
  std::string installer_name;
  std::string kdu_sha256;  // hexadecimal, either letter case
  std::optional<std::string> notes;
  std::uint64_t kdu_size = 0;
  std::uint32_t contract_version = 0;
};

// The offer currently made, replaced as a whole; a download keeps the offer it started with.
class UpdateOfferSlot {
 public:
  void set(std::shared_ptr<const UpdateOffer> offer);
  std::shared_ptr<const UpdateOffer> current() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const UpdateOffer> offer_;
};

inline constexpr std::size_t kUpdateDigestBlock = 64 * 1024;
inline constexpr std::size_t kUpdateSendBlock = 256 * 1024;
inline constexpr std::chrono::seconds kUpdateTransferLimit{3600};
// How long a block may wait for a client that takes nothing.
inline constexpr std::chrono::milliseconds kUpdateSendLimit{60'000};

// 200 with the manifest JSON, or 404 with an empty body when nothing is offered.
Response update_manifest_response(HostContext& context);

struct UpdateDownload {
  std::shared_ptr<Gate> gate;  // the update_downloads gate
  std::size_t gate_slot = 6;
  // How long a download waits for its permit: as long as its request may last at all. Past
  // that the client has had its 408, and a worker still waiting would only be lost to others.
  std::chrono::milliseconds permit_wait = std::chrono::seconds(330);
  std::chrono::seconds transfer_limit = kUpdateTransferLimit;
};

// The package bytes, streamed under a permit of the download gate that is held until the
// body has ended; 404 when nothing is offered or the file no longer matches the offer, 503
// when no permit came. The first download of an address in an hour is audited.
Response update_package_response(HostContext& context, const Request& request,
                                 const UpdateDownload& download);

}  // namespace keldrin::server
