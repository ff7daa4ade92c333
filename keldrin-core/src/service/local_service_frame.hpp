#pragma once
// The shared steps of the local service's operations: reading ids, guarding path parts,
// the patient folder, removing stored files with retries and recording a removal that did
// not finish. Internal to the service module.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "keldrin/core/service/removal_retries.hpp"

namespace keldrin::db {
class Pool;
}
namespace spdlog {
class logger;
}

namespace keldrin::service {

// The one logger of the local service's operations.
const std::shared_ptr<spdlog::logger>& local_service_log();

// The canonical form of a patient id in any standard UUID form; ValidationError
// "Invalid patient ID: <the reader's description>" otherwise.
std::string parse_patient_id(std::string_view text);
// The canonical form of any other id; ValidationError "Invalid UUID: <description>".
std::string parse_uuid_or_refuse(std::string_view text);

// ValidationError "Invalid <name>: contains path traversal characters" for a text that
// could leave its folder once used as a path part.
void refuse_path_chars(std::string_view value, std::string_view name);

// data_root/patients/<patient id>; the id must already be checked.
std::filesystem::path patient_folder(const std::filesystem::path& data_root,
                                     std::string_view patient_id);

// Appends the audit entry of a deletion that left files behind (action "delete", no user);
// a failing append is logged and otherwise ignored: the deletion itself already happened.
void append_partial_audit(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                          std::string_view patient_id, std::string details);

}  // namespace keldrin::service
