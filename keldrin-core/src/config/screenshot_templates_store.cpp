#include "keldrin/core/config/screenshot_templates_store.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/config/screenshot_template_checks.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::config {
namespace {

using records::ScreenshotTemplate;
using records::ScreenshotTemplateCollection;

constexpr std::string_view kUpsertTemplatesSql =
    "INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', "
    "'now')) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
    "excluded.updated_at";

// What still reads of a stored collection that does not read whole: a version that is not
// an integer is left at the default, layouts that do not read are left out (the others stay
// usable), and templates that are no list at all give none.
struct SalvagedCollection {
  json::Tolerant<std::int64_t> schema_version;
  json::TolerantList<json::Value> templates;  // each layout is salvaged on its own below
};
KELDRIN_JSON_RECORD(SalvagedCollection, "ScreenshotTemplateCollection",
                    def("schemaVersion", &SalvagedCollection::schema_version),
                    def("templates", &SalvagedCollection::templates))

}  // namespace

std::optional<ScreenshotTemplate> parse_stored_screenshot_template(const json::Value& value) {
  try {
    return json::from_value<ScreenshotTemplate>(value);
  } catch (const json::ReadError&) {
  }
  if (value.type() != json::Type::Object) return std::nullopt;
  // A background-picture reference that no longer reads costs the picture, not the layout.
  json::Value copy = value;
  auto& members = copy.members();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [](const json::Member& m) { return m.key == "backgroundImage"; }),
                members.end());
  try {
    return json::from_value<ScreenshotTemplate>(copy);
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

namespace {

ScreenshotTemplateCollection salvage(const json::Value& value) {
  ScreenshotTemplateCollection out;  // schema version 1, no layouts
  // Only an object is salvaged; a repeated key leaves it unreadable, as it would be whole.
  if (value.type() != json::Type::Object) return out;
  SalvagedCollection salvaged;
  try {
    salvaged = json::from_value<SalvagedCollection>(value);
  } catch (const json::ReadError&) {
    return out;
  }
  if (salvaged.schema_version.value) out.schema_version = *salvaged.schema_version.value;
  for (const json::Value& item : salvaged.templates.items) {
    // A damaged layout is left out; the others stay usable.
    if (auto layout = parse_stored_screenshot_template(item))
      out.templates.push_back(std::move(*layout));
  }
  return out;
}

std::vector<std::string> background_names(const std::vector<ScreenshotTemplate>& templates) {
  std::vector<std::string> names;
  for (const ScreenshotTemplate& t : templates) {
    if (!t.background_image) continue;
    const std::string& file = t.background_image->file;
    if (std::find(names.begin(), names.end(), file) == names.end()) names.push_back(file);
  }
  return names;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void require_stored_background(const ScreenshotTemplateOwner& owner, std::string_view name) {
  const std::filesystem::path path = owner.screenshot_background_path(name);
  std::error_code ec;
  // status() follows a link: a link to a stored picture is as good as the picture.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || status.type() != std::filesystem::file_type::regular) {
    throw AppError::validation(std::string(kScreenshotBackgroundNotStoredMessage));
  }
}

}  // namespace

ScreenshotTemplateCollection parse_screenshot_templates(const std::optional<std::string>& text) {
  if (!text) return {};
  // The whole collection from the text first: values it does not declare are skipped however
  // deeply they nest. Only a collection that does not read whole is salvaged from its tree.
  try {
    return json::read_record_from_text<ScreenshotTemplateCollection>(*text);
  } catch (const json::ReadError&) {
  }
  json::Value value;
  try {
    value = json::parse(*text);
  } catch (const json::ReadError&) {
    return {};
  }
  return salvage(value);
}

ScreenshotTemplateCollection screenshot_templates_config(db::Pool& pool) {
  return db::with_database_site("config::screenshot_templates_config", [&] {
    return parse_screenshot_templates(get_config_value(pool, kScreenshotTemplatesKey));
  });
}

std::string encode_screenshot_templates(const ScreenshotTemplateCollection& collection) {
  return json::to_json_text(collection);
}

std::vector<std::string> dropped_screenshot_backgrounds(
    const std::vector<ScreenshotTemplate>& stored, const std::vector<ScreenshotTemplate>& updated) {
  const std::vector<std::string> kept = background_names(updated);
  std::vector<std::string> dropped;
  for (std::string& name : background_names(stored)) {
    if (!contains(kept, name)) dropped.push_back(std::move(name));
  }
  return dropped;
}

records::ScreenshotTemplatesSaved save_screenshot_templates(
    const ScreenshotTemplateOwner& owner, const ScreenshotTemplateCollection& collection,
    const std::optional<std::string>& expected_digest, const ScreenshotSavePreparation& prepare) {
  return db::with_database_site("config::save_screenshot_templates", [&] {
    owner.validate_screenshot_templates(collection);

    std::lock_guard lock(owner.screenshot_template_lock());
    db::Pool& pool = owner.pool();
    const ScreenshotTemplateCollection stored = screenshot_templates_config(pool);

    if (expected_digest) {
      const std::string current = screenshot_collection_digest(stored);
      if (!equal_ignoring_ascii_case(util::trim_white_space(*expected_digest), current)) {
        throw AppError::conflict(std::string(kScreenshotTemplatesConflictMessage));
      }
    }

    // Names the stored layouts already use were checked when they were stored; a picture
    // that has vanished since is the reclaim's business, not a reason to refuse an edit.
    const std::vector<std::string> stored_names = background_names(stored.templates);
    for (const std::string& name : background_names(collection.templates)) {
      if (!contains(stored_names, name)) require_stored_background(owner, name);
    }

    const std::vector<std::string> dropped =
        dropped_screenshot_backgrounds(stored.templates, collection.templates);
    records::ScreenshotTemplatesSaved saved;
    saved.templates = collection.templates.size();
    saved.dropped_backgrounds = dropped.size();
    if (prepare) prepare(saved);

    const std::string text = encode_screenshot_templates(collection);
    if (text.size() > kScreenshotTemplatesMaxBytes) {
      throw AppError::validation(std::string(kScreenshotTemplatesTooLargeMessage));
    }
    {
      db::Connection connection = pool.acquire();
      connection.execute(kUpsertTemplatesSql, kScreenshotTemplatesKey, text);
    }

    for (const std::string& name : dropped) {
      if (owner.remove_screenshot_background(name)) ++saved.removed_backgrounds;
    }
    return saved;
  });
}

}  // namespace keldrin::config
