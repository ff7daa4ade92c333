#include "keldrin/server/client_reports.hpp"

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/lowercased_names.hpp"
#include "keldrin/server/limits.hpp"
#include "keldrin/server/route_audit.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {
namespace {

constexpr std::size_t kFingerprintDigits = 64;
constexpr std::size_t kShortFingerprintDigits = 16;

constexpr std::string_view kPinReportThrottled =
    "too many clinic-connection reports from this session; no further report is accepted from "
    "this workstation until the current hour's limit lapses — this does not confirm that an "
    "earlier report was recorded";

std::string_view pin_change_phrase(std::string_view reason) {
  // Exact bytes: a code this build does not know is recorded as such, never guessed at.
  if (reason == "fingerprint_mismatch") {
    return "the clinic host's certificate no longer matched the pinned one";
  }
  if (reason == "address_changed") {
    return "the clinic host moved to a new address, keeping its certificate";
  }
  if (reason == "unreachable") return "the clinic host was unreachable";
  return "of a reason not recognised by this host build";
}

std::string_view peer_text(std::string_view peer) { return peer.empty() ? "unknown" : peer; }

}  // namespace

void report_document_conversion(HostContext& context, const RequestScope& scope,
                                const Session& session, std::string_view patient_id,
                                std::string_view details, std::string_view not_recorded_code) {
  if (util::has_path_separator_chars(patient_id)) {
    throw AppError::validation("invalid path segment");
  }
  // Existence and the caller's access groups, answered as the operation answers them.
  (void)scope.service->get_patient(std::string(patient_id));
  if (!context.audit_reads) return;
  try {
    write_route_audit_timed(context, session,
                            RouteAuditEntry{"read", "document", std::nullopt, patient_id, details});
  } catch (const AppError&) {
    // The append logged its failure; the client learns that its report was not recorded.
    throw AppError::validation(std::string(not_recorded_code));
  }
}

std::string short_fingerprint(std::string_view fingerprint) {
  const std::string_view trimmed = util::trim_white_space(fingerprint);
  if (trimmed.size() != kFingerprintDigits) return "invalid";
  for (char c : trimmed) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "invalid";
  }
  return util::ascii_lowercase(trimmed.substr(0, kShortFingerprintDigits));
}

AppError template_export_refusal() {
  return AppError::validation("each template may be exported once");
}

std::string pin_report_key(std::string_view user_id, std::string_view peer) {
  return std::string(user_id) + "@" + std::string(peer_text(peer));
}

std::string client_pin_change_details(std::string_view peer, const ClientPinChange& change) {
  const std::string previous = change.previous_fingerprint
                                   ? short_fingerprint(*change.previous_fingerprint)
                                   : std::string("none");
  return "the client workstation at " + std::string(peer_text(peer)) +
         " had its clinic connection changed while signed out because " +
         std::string(pin_change_phrase(change.reason)) + "; it reports pinning " +
         short_fingerprint(change.new_fingerprint) + "\u2026, previously " + previous + "\u2026";
}

void record_client_pin_change(HostContext& context, PinReportLimiter& limiter,
                              const Session& session, std::string_view peer,
                              const ClientPinChange& change) {
  if (!limiter.throttle_client_report(pin_report_key(session.user_id, peer))) {
    throw AppError::validation(std::string(kPinReportThrottled));
  }
  audit::log_action(*context.pool, audit::NewAuditEntry{
                                       .action = "update",
                                       .entity_type = "system",
                                       .user_id = session.user_id,
                                       .username = session.username,
                                       .entity_id = "client_pin_change",
                                       .details = client_pin_change_details(peer, change),
                                   });
}

}  // namespace keldrin::server
