#pragma once
// The groups of operations that the secondary password can guard. The texts are stored in
// the settings and travel in failures and status answers; they must never change.

#include <optional>
#include <string_view>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

enum class SecondaryDoor {
  ExportAll,
  ExportPatient,
  Restore,
  DeletePatient,
  ExternalTools,
  AuditExport,
  SecuritySettings,
};
KELDRIN_JSON_ENUM(SecondaryDoor, {SecondaryDoor::ExportAll, "export_all"},
                  {SecondaryDoor::ExportPatient, "export_patient"},
                  {SecondaryDoor::Restore, "restore"},
                  {SecondaryDoor::DeletePatient, "delete_patient"},
                  {SecondaryDoor::ExternalTools, "external_tools"},
                  {SecondaryDoor::AuditExport, "audit_export"},
                  {SecondaryDoor::SecuritySettings, "security_settings"})

// The door whose text equals `name` byte for byte (no case folding, no trimming, no
// prefix match); nullopt for any other text, the empty one included.
inline std::optional<SecondaryDoor> secondary_door_from_name(std::string_view name) {
  return json::enum_from_text<SecondaryDoor>(name);
}

inline std::string_view secondary_door_name(SecondaryDoor door) { return json::enum_text(door); }

}  // namespace keldrin::records
