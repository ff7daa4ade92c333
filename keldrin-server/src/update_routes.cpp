#include "keldrin/server/update_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>
#include <vector>

#include "keldrin/core/api/host_status.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/server/server.hpp"
#include "keldrin/server/stored_files.hpp"
#include "keldrin/server/update_stream.hpp"

namespace keldrin::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The package, opened and proven to be the offered one, positioned at its start; nullopt
// when it is missing, not a plain file, of another length or content.
std::optional<platform::UniqueFd> open_checked_package(const UpdateOffer& offer) {
  platform::UniqueFd fd(
      ::open(offer.package_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // A file that grew or shrank since the offer is refused before any byte is read.
  if (static_cast<std::uint64_t>(info.st_size) != offer.kdu_size) return std::nullopt;
  storage::Sha256Sink digest;
  std::vector<std::uint8_t> block(kUpdateDigestBlock);
  try {
    for (;;) {
      const std::size_t got = platform::read_up_to(fd.get(), block);
      if (got == 0) break;
      digest.write(std::span<const std::uint8_t>(block.data(), got));
      // Growing while it is read: stop as soon as it is longer than offered.
      if (digest.count() > offer.kdu_size) return std::nullopt;
      if (got < block.size()) break;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (digest.count() != offer.kdu_size) return std::nullopt;
  if (!same_digest(digest.finish_hex(), offer.kdu_sha256)) return std::nullopt;
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::nullopt;
  return fd;
}

void audit_served(HostContext& context, const UpdateOffer& offer, const Request& request) {
  // A request without a peer address is throttled and recorded as "unknown".
  if (!context.update_audit->allow_update_audit(request.peer)) return;
  const std::string peer = request.peer.empty() ? std::string("unknown") : request.peer;
  try {
    audit::log_action(*context.pool,
                      audit::NewAuditEntry{
                          .action = "update_served",
                          .entity_type = "system",
                          .details = "began serving update " + offer.version + " to " + peer,
                      });
  } catch (const std::exception&) {
    // The download matters more than its record; the append has logged its warning.
  }
}

}  // namespace

void UpdateOfferSlot::set(std::shared_ptr<const UpdateOffer> offer) {
  std::lock_guard lock(mutex_);
  offer_ = std::move(offer);
}

std::shared_ptr<const UpdateOffer> UpdateOfferSlot::current() const {
  std::lock_guard lock(mutex_);
  return offer_;
}

Response update_manifest_response(HostContext& context) {
  auto offer = context.update_offer ? context.update_offer->current() : nullptr;
  if (!offer) return Response::status_only(404);
  const api::HostUpdateManifest manifest{
      .version = offer->version,
      .notes = offer->notes,
      .installer_name = offer->installer_name,
      .contract_version = offer->contract_version,
      .kdu_sha256 = offer->kdu_sha256,
      .kdu_size = offer->kdu_size,
  };
  return Response::json(200, json::to_json_text(manifest));
}

Response update_package_response(HostContext& context, const Request& request,
                                 const UpdateDownload& download) {
  auto offer = context.update_offer ? context.update_offer->current() : nullptr;
  if (!offer) return Response::status_only(404);
  auto waited =
      acquire_gate_permit(download.permit_wait, context, download.gate, download.gate_slot);
  if (auto* refused = std::get_if<Response>(&waited)) return std::move(*refused);
  auto permit = std::get<std::shared_ptr<void>>(std::move(waited));

  auto checked = open_checked_package(*offer);
  if (!checked) return Response::status_only(404);  // the permit goes back here
  audit_served(context, *offer, request);

  Response response;
  try {
    response = start_update_package_stream(std::move(*checked), std::move(permit), kUpdateSendBlock,
                                           kUpdateSendLimit);
  } catch (const AppError&) {
    return Response::status_only(500);
  }
  response.headers.emplace_back("content-type", "application/octet-stream");
  // The whole transfer has a limit of its own; past it the body ends short and dropping it
  // stops the pump, which gives the permit back.
  response.stream = [next = std::move(response.stream),
                     deadline = SteadyClock::now() + download.transfer_limit]() -> std::string {
    if (SteadyClock::now() >= deadline) {
      throw AppError::io("the update transfer ran past its time limit");
    }
    return next();
  };
  return response;
}

}  // namespace keldrin::server
