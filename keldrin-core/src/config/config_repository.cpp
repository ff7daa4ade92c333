#include "keldrin/core/config/config_repository.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::config {
namespace {

constexpr std::string_view kSelectValueSql = "SELECT value FROM app_config WHERE key = ?";
constexpr std::string_view kUpsertValueSql =
    "INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', "
    "'now')) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
    "excluded.updated_at";

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

std::optional<std::string> get_config_value(db::Connection& connection, std::string_view key) {
  return db::with_database_site("config::get_config_value", [&] {
    return connection.query_optional<std::string>(kSelectValueSql, key);
  });
}

std::optional<std::string> get_config_value(db::Pool& pool, std::string_view key) {
  return db::with_database_site("config::get_config_value", [&] {
    db::Connection connection = pool.acquire();
    return get_config_value(connection, key);
  });
}

void set_config_value(db::Connection& connection, std::string_view key, std::string_view value) {
  db::with_database_site("config::set_config_value",
                         [&] { connection.execute(kUpsertValueSql, key, value); });
}

void set_config_value(db::Pool& pool, std::string_view key, std::string_view value) {
  db::with_database_site("config::set_config_value", [&] {
    db::Connection connection = pool.acquire();
    set_config_value(connection, key, value);
  });
}

bool is_setup_complete(db::Pool& pool) {
  return db::with_database_site("config::is_setup_complete", [&] {
    const auto value = get_config_value(pool, kSetupCompleteKey);
    return value && *value == "true";
  });
}

records::CephaloSettings parse_cephalo_settings(const std::optional<std::string>& text) {
  return records::cephalo_settings_from_stored(view_of(text));
}

records::AnnotationObjectCollection parse_annotation_objects(
    const std::optional<std::string>& text) {
  return records::annotation_objects_from_stored(view_of(text));
}

std::vector<records::CropRatioPreset> parse_crop_ratio_presets(
    const std::optional<std::string>& text) {
  return records::crop_ratio_presets_from_stored(view_of(text));
}

records::CephaloSettings read_cephalo_settings(db::Pool& pool) {
  return db::with_database_site("config::read_cephalo_settings", [&] {
    return parse_cephalo_settings(get_config_value(pool, kCephaloSettingsKey));
  });
}

records::AnnotationSettings read_annotation_settings(db::Pool& pool) {
  return db::with_database_site("config::read_annotation_settings", [&] {
    return records::annotation_settings_from_stored(
        view_of(get_config_value(pool, kAnnotationSettingsKey)));
  });
}

std::optional<std::int64_t> parse_clinic_utc_offset(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view number = util::trim_white_space(*text);
  // One sign at most: "+-5" is not a number; from_chars reads "-" itself but not "+".
  const bool plus = number.starts_with('+');
  if (plus) number.remove_prefix(1);
  const std::string_view magnitude = !plus && number.starts_with('-') ? number.substr(1) : number;
  if (magnitude.empty() || magnitude.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::int64_t read_clinic_utc_offset(db::Pool& pool) {
  return db::with_database_site("config::read_clinic_utc_offset", [&] {
    return parse_clinic_utc_offset(get_config_value(pool, kClinicUtcOffsetKey)).value_or(0);
  });
}

std::chrono::year_month_day clinic_date_at(std::chrono::system_clock::time_point utc_now,
                                           std::int64_t offset_minutes) {
  const std::int64_t clamped =
      std::clamp(offset_minutes, -kMaxClinicUtcOffsetMinutes, kMaxClinicUtcOffsetMinutes);
  const auto local = utc_now + std::chrono::minutes(clamped);
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local));
}

std::chrono::year_month_day clinic_today(db::Pool& pool) {
  return db::with_database_site("config::clinic_today", [&] {
    return clinic_date_at(std::chrono::system_clock::now(), read_clinic_utc_offset(pool));
  });
}

std::int64_t machine_utc_offset_minutes() {
  tzset();
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return 0;
  // tm_gmtoff is seconds east of UTC; integer division drops the remainder toward zero.
  return static_cast<std::int64_t>(local.tm_gmtoff) / 60;
}

}  // namespace keldrin::config
