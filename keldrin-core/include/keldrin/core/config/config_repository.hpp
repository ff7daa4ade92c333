#pragma once
// The clinic-wide settings kept in the vault's key/value table `app_config`, so that a
// host, its networked clients (through the host) and the MCP server all see one value.
//
// Every value is text: numbers as decimal text, records as compact JSON. Rows are only
// ever overwritten, never deleted; a value that is cleared is written as the empty text by
// its owner. A value that is absent or does not read takes the default documented beside
// its reader, so a damaged row never stops the practice from working.
//
// The generic read and write take a connection (so a caller can run them inside a
// transaction it holds open) or the pool. Store failures are DatabaseError. Every function
// blocks; none keeps state, all are safe on any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/annotation_object.hpp"
#include "keldrin/core/records/annotations.hpp"
#include "keldrin/core/records/cephalo_settings.hpp"
#include "keldrin/core/records/crop_ratio_preset.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::config {

// The keys of `app_config`. They are stored in every vault and must never change.
inline constexpr std::string_view kSetupCompleteKey = "setup_complete";
inline constexpr std::string_view kAppVersionKey = "app_version";
inline constexpr std::string_view kClinicUtcOffsetKey = "clinic_utc_offset_minutes";
inline constexpr std::string_view kCropRatioPresetsKey = "crop_ratio_presets";
inline constexpr std::string_view kCephaloSettingsKey = "cephaloSettings";
inline constexpr std::string_view kCephaloInstallRootKey = "cephaloInstallRoot";
inline constexpr std::string_view kInboxToolTagsKey = "inbox_tool_tags";
inline constexpr std::string_view kAnnotationObjectsKey = "annotation_objects";
inline constexpr std::string_view kAnnotationSettingsKey = "annotation_settings";
inline constexpr std::string_view kScreenshotTemplatesKey = "screenshot_templates";
inline constexpr std::string_view kSessionDurationGeneralKey = "session_duration_general";
inline constexpr std::string_view kSessionKeepOnCloseGeneralKey = "session_keep_on_close_general";
inline constexpr std::string_view kTagStatsLastFullCheckKey = "tag_stats.last_full_check_at";
inline constexpr std::string_view kDemoSamplesLoadedKey = "demo_samples_loaded";

// The clinic time-zone command accepts offsets within ±18 hours; clinic_today clamps a
// stored value to the same range, so a hand-edited row cannot move "today" by days.
inline constexpr std::int64_t kMaxClinicUtcOffsetMinutes = 1080;

// The stored text of `key`, or nullopt when no row has it.
std::optional<std::string> get_config_value(db::Connection& connection, std::string_view key);
std::optional<std::string> get_config_value(db::Pool& pool, std::string_view key);

// Inserts or overwrites the row; its `updated_at` becomes the current time.
void set_config_value(db::Connection& connection, std::string_view key, std::string_view value);
void set_config_value(db::Pool& pool, std::string_view key, std::string_view value);

// True only when "setup_complete" holds exactly the four bytes "true".
bool is_setup_complete(db::Pool& pool);

// Readers of stored records: nothing, or text that does not read as the record, gives the
// default. They never fail.
// "cephaloSettings": default lists empty, autoPullOnFocus true.
records::CephaloSettings parse_cephalo_settings(const std::optional<std::string>& text);
// "annotation_objects": default schema version 1, no objects.
records::AnnotationObjectCollection parse_annotation_objects(
    const std::optional<std::string>& text);
// "crop_ratio_presets": default empty list.
std::vector<records::CropRatioPreset> parse_crop_ratio_presets(
    const std::optional<std::string>& text);

records::CephaloSettings read_cephalo_settings(db::Pool& pool);
// "annotation_settings": two empty lists when there is no row or its text does not read.
records::AnnotationSettings read_annotation_settings(db::Pool& pool);

// The text of "clinic_utc_offset_minutes" as minutes: surrounding White_Space removed, then
// a decimal integer with an optional "+" or "-". nullopt when there is no text or it does
// not read (a lone sign, the empty text, any other character, outside 64 bits): the
// clinic configuration reports that as "not set".
std::optional<std::int64_t> parse_clinic_utc_offset(const std::optional<std::string>& text);
// The stored offset for date arithmetic: parse_clinic_utc_offset, absent or unreadable as 0.
std::int64_t read_clinic_utc_offset(db::Pool& pool);

// The calendar date at the clinic at `utc_now`: the offset clamped to ±1080 minutes, added
// to the UTC time.
std::chrono::year_month_day clinic_date_at(std::chrono::system_clock::time_point utc_now,
                                           std::int64_t offset_minutes);
// The calendar date at the clinic now, by the stored offset.
std::chrono::year_month_day clinic_today(db::Pool& pool);

// This workstation's current offset from UTC in whole minutes (east positive), the
// remainder of a seconds offset dropped toward zero. Reads TZ afresh on each call.
std::int64_t machine_utc_offset_minutes();

}  // namespace keldrin::config
