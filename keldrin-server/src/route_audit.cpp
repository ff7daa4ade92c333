#include "keldrin/server/route_audit.hpp"

#include <map>
#include <mutex>
#include <tuple>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/records/document_template.hpp"
#include "keldrin/core/service/clinic_service.hpp"
#include "keldrin/core/templates/template_repository.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

void append_measured(HostContext& context, const Session& session, const RouteAuditEntry& entry) {
  const auto started = SteadyClock::now();
  const auto observe = [&] {
    context.metrics->audit_write.observe(
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started));
  };
  try {
    audit::log_action(*context.pool, audit::NewAuditEntry{
                                         .action = std::string(entry.action),
                                         .entity_type = std::string(entry.entity_type),
                                         .user_id = session.user_id,
                                         .username = session.username,
                                         .entity_id = owned(entry.entity_id),
                                         .patient_id = owned(entry.patient_id),
                                         .details = owned(entry.details),
                                     });
  } catch (...) {
    observe();
    throw;
  }
  observe();
}

constexpr std::size_t kPruneAbove = 4096;
constexpr std::chrono::seconds kReadAuditQuiet{600};

}  // namespace

void write_route_audit(HostContext& context, const Session& session, const RouteAuditEntry& entry) {
  try {
    append_measured(context, session, entry);
  } catch (const std::exception&) {
    // The append logged its warning; the request goes on.
  }
}

void write_route_audit_timed(HostContext& context, const Session& session,
                             const RouteAuditEntry& entry) {
  append_measured(context, session, entry);
}

void write_read_audit(HostContext& context, const Session& session, std::string_view entity_type,
                      std::optional<std::string_view> entity_id,
                      std::optional<std::string_view> patient_id,
                      std::optional<std::string_view> details) {
  if (!context.audit_reads) return;
  write_route_audit(context, session,
                    RouteAuditEntry{"read", entity_type, entity_id, patient_id, details});
}

void write_import_audit(HostContext& context, const Session& session, std::string_view patient_id,
                        std::uint64_t count) {
  const std::string details = audit::import_queued_details(count, std::nullopt);
  write_route_audit(context, session,
                    RouteAuditEntry{"import", "document", std::nullopt, patient_id, details});
}

std::optional<std::string> load_target_user(HostContext& context, std::string_view user_id) {
  auto connection = context.pool->acquire();
  return auth::get_user_role(connection, user_id);
}

records::DocumentTemplate fetch_template_for_route(records::DocumentTemplate record,
                                                   const service::ClinicService& service) {
  try {
    record.file_sha256 = service.read_template_package(record.id, record.version);
  } catch (const std::exception&) {
    record.file_sha256.reset();
  }
  return record;
}

AppError template_conflict_error() {
  return AppError::conflict(std::string(templates::kTemplateModifiedText));
}

struct ReadAuditMemory::Impl {
  Clock clock;
  mutable std::mutex mutex;
  std::map<std::tuple<std::string, std::string, std::string>, SteadyClock::time_point, std::less<>>
      last;
};

ReadAuditMemory::ReadAuditMemory(Clock clock) : impl_(std::make_unique<Impl>()) {
  impl_->clock = clock ? std::move(clock) : Clock([] { return SteadyClock::now(); });
}

ReadAuditMemory::~ReadAuditMemory() = default;

bool ReadAuditMemory::due(std::string_view user_id, std::string_view patient_id,
                          std::string_view file_name) {
  const auto now = impl_->clock();
  // Whole seconds, as the quiet period is counted.
  const auto quiet = [&](SteadyClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - at) < kReadAuditQuiet;
  };
  std::lock_guard lock(impl_->mutex);
  if (impl_->last.size() > kPruneAbove) {
    std::erase_if(impl_->last, [&](const auto& entry) { return !quiet(entry.second); });
  }
  auto key = std::make_tuple(std::string(user_id), std::string(patient_id), std::string(file_name));
  auto it = impl_->last.find(key);
  if (it != impl_->last.end() && quiet(it->second)) return false;
  impl_->last.insert_or_assign(std::move(key), now);
  return true;
}

std::size_t ReadAuditMemory::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last.size();
}

bool read_audit_due(std::string_view user_id, std::string_view patient_id,
                    std::string_view file_name) {
  // One memory for the whole process, so a restart of the server keeps the quiet periods.
  static ReadAuditMemory memory;
  return memory.due(user_id, patient_id, file_name);
}

}  // namespace keldrin::server
