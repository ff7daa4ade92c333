#pragma once
// How route handlers audit what networked clients do, one way everywhere: the row carries the
// request's signed-in caller, the append time is measured into kd_audit_write_ms, and a failed
// append never changes the route's answer unless the route asks for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/server/http.hpp"

namespace keldrin {
class AppError;
namespace records {
struct DocumentTemplate;
}
namespace service {
class ClinicService;
}
}  // namespace keldrin

namespace keldrin::server {

struct HostContext;

struct RouteAuditEntry {
  std::string_view action;
  std::string_view entity_type;
  std::optional<std::string_view> entity_id;
  std::optional<std::string_view> patient_id;
  std::optional<std::string_view> details;
};

// Appends one row; a failure is logged by the append and swallowed.
void write_route_audit(HostContext& context, const Session& session, const RouteAuditEntry& entry);
// The same, but the append's AppError reaches the caller.
void write_route_audit_timed(HostContext& context, const Session& session,
                             const RouteAuditEntry& entry);
// A "read" row, only while the host audits reads (the auditLogReads setting).
void write_read_audit(HostContext& context, const Session& session, std::string_view entity_type,
                      std::optional<std::string_view> entity_id,
                      std::optional<std::string_view> patient_id,
                      std::optional<std::string_view> details);
// An "import" row for `count` documents queued into a patient.
void write_import_audit(HostContext& context, const Session& session, std::string_view patient_id,
                        std::uint64_t count);

// The role of the account an administration route is about to act on; nullopt when there is
// no such account. A failed lookup throws its AppError.
std::optional<std::string> load_target_user(HostContext& context, std::string_view user_id);

// The template with the digest of its stored file as the request's service reads it for the
// record's version; absent when the file is missing, the template changed meanwhile or the read
// failed. Never fails: the digest only spares the client a download.
records::DocumentTemplate fetch_template_for_route(records::DocumentTemplate record,
                                                   const service::ClinicService& service);

// The refusal of a template change against a version another session already replaced.
AppError template_conflict_error();

// True when no read of (user, patient, file) was audited in the last 600 seconds, and then
// remembers now. The memory is the process's: it outlives a stop and start of the server.
bool read_audit_due(std::string_view user_id, std::string_view patient_id,
                    std::string_view file_name);
// The same over an injected clock, for a caller that owns its memory (tests).
class ReadAuditMemory {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ReadAuditMemory(Clock clock = {});
  ~ReadAuditMemory();
  ReadAuditMemory(const ReadAuditMemory&) = delete;
  ReadAuditMemory& operator=(const ReadAuditMemory&) = delete;
  bool due(std::string_view user_id, std::string_view patient_id, std::string_view file_name);
  std::size_t size() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldrin::server
