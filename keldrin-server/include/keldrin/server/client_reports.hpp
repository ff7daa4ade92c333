#pragma once
// Reports that client workstations send about what they did locally with data the host
// served them (a generated document sent to the PDF converter, a template preview filled with
// a patient's data, a pinned host certificate that had to change), recorded in the host's
// audit trail so that it covers them too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/server/http.hpp"

namespace keldrin {
class AppError;
}

namespace keldrin::server {

struct HostContext;
class PinReportLimiter;

// Reports about pinned-certificate changes accepted per user and workstation address in any
// hour: enough for a workstation that reconnects after a few host moves, too few to flood the
// audit trail.
inline constexpr std::uint64_t kPinReportsPerHour = 5;
inline constexpr std::chrono::milliseconds kPinReportWindow{3'600'000};

// A "read" row of a document of the patient with `details`, while the host audits reads.
// Throws ValidationError "invalid path segment" for a patient id that cannot name a folder
// (checked before any database access), the NotFound of get_patient on the caller's service
// for a patient that does not exist or lies outside the caller's access groups, and
// ValidationError `not_recorded_code` when the row could not be written.
void report_document_conversion(HostContext& context, const RequestScope& scope,
                                const Session& session, std::string_view patient_id,
                                std::string_view details, std::string_view not_recorded_code);

// The first 16 digits, lower-cased, of a 64-digit hexadecimal fingerprint (surrounding white
// space ignored), for an audit row; "invalid" for anything else.
std::string short_fingerprint(std::string_view fingerprint);

// The refusal of a second export report of one template.
AppError template_export_refusal();

// What a workstation reports about its pinned host connection; `reason` is one of
// "fingerprint_mismatch", "address_changed" and "unreachable" (any other is recorded as not
// recognised).
struct ClientPinChange {
  std::string reason;
  std::string new_fingerprint;
  std::optional<std::string> previous_fingerprint;
};

// The limiter key of a caller at a workstation: "<user id>@<address>", "unknown" for a
// connection without a peer address.
std::string pin_report_key(std::string_view user_id, std::string_view peer);

// The audit details of a pin change reported from `peer`.
std::string client_pin_change_details(std::string_view peer, const ClientPinChange& change);

// Throttles the report per user and address (ValidationError with the throttle message, and
// nothing written), then appends the "update" row of entity "client_pin_change". The append's
// AppError reaches the caller: the report is the only trace of the change.
void record_client_pin_change(HostContext& context, PinReportLimiter& limiter,
                              const Session& session, std::string_view peer,
                              const ClientPinChange& change);

}  // namespace keldrin::server
