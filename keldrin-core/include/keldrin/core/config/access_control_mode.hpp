#pragma once
// The workstation's access-control mode and its role in a networked clinic, as the settings
// file (config/settings.json, keys `accessControlMode` and `role`) and the switch journal
// write them. The texts are on disk in every installation and must never change.

#include <filesystem>
#include <string_view>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::config {

// Declaration order is the order the journal's readers and writers rely on.
enum class AccessControlMode {
  None,       // no access control
  Password,   // one shared account signs in with a password
  RoleBased,  // named accounts with roles
};
KELDRIN_JSON_ENUM(AccessControlMode, {AccessControlMode::None, "None"},
                  {AccessControlMode::Password, "Password"},
                  {AccessControlMode::RoleBased, "RoleBased"})
// The settings file is also written by the other program, which may give a data-less
// variant as {"Password": null}.
KELDRIN_JSON_UNIT_OBJECT_FORM(AccessControlMode)

enum class WorkstationRole {
  Single,  // a stand-alone workstation
  Host,    // the clinic's own machine, serving networked clients
  Client,  // a networked client of a host
};
KELDRIN_JSON_ENUM(WorkstationRole, {WorkstationRole::Single, "single"},
                  {WorkstationRole::Host, "host"}, {WorkstationRole::Client, "client"})
KELDRIN_JSON_UNIT_OBJECT_FORM(WorkstationRole)

// The mode named by the settings file of `data_folder`, read afresh on every call. Never
// fails, and every fallback closes the account administration: no settings file gives None
// (with a warning), an unreadable or damaged one the start-up defaults (None).
AccessControlMode access_control_mode_from_settings(const std::filesystem::path& data_folder);

}  // namespace keldrin::config
