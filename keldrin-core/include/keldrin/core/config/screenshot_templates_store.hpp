#pragma once
// The clinic's one collection of screenshot layouts, stored as the compact JSON text of a
// ScreenshotTemplateCollection in the `app_config` row "screenshot_templates".
//
// Reading never fails on the row's content: a damaged text keeps whatever still reads (the
// layouts that parse, the schema version when it is an integer), because losing every
// layout to one bad member would be worse than losing that member. Saving replaces the row
// whole after the collection check, an optional optimistic digest check, a check that
// newly named background pictures exist, and the size limit; pictures that no layout names
// any more are then deleted.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/screenshot_templates.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::config {

// The encoded collection may be at most 6 MiB: the row travels whole to every networked
// client on each read, and logos and text are small; larger means something went wrong.
inline constexpr std::size_t kScreenshotTemplatesMaxBytes = 6'291'456;

inline constexpr std::string_view kScreenshotTemplatesConflictMessage =
    "The screenshot templates were changed by another session. Please reload and try again.";
inline constexpr std::string_view kScreenshotBackgroundNotStoredMessage =
    "a screenshot template refers to a background picture that is not stored";
inline constexpr std::string_view kScreenshotTemplatesTooLargeMessage =
    "the screenshot templates exceed the storage limit";
// Said by ScreenshotTemplateOwner::screenshot_background_path for a name it did not mint.
inline constexpr std::string_view kNotAStoredBackgroundNameMessage =
    "not a stored background file name";

// What the save needs of the service that keeps the layouts and their background pictures.
// The local service implements it; one object serves every save.
class ScreenshotTemplateOwner {
 public:
  virtual ~ScreenshotTemplateOwner() = default;

  virtual db::Pool& pool() const = 0;
  // Held by every save from before it reads the stored row until the dropped pictures are
  // removed, and by the listing of stored backgrounds, so two saves never interleave.
  virtual std::mutex& screenshot_template_lock() const = 0;
  // The collection check; throws ValidationError naming the first problem.
  virtual void validate_screenshot_templates(
      const records::ScreenshotTemplateCollection& collection) const = 0;
  // The path of a stored background picture of that name; throws ValidationError
  // kNotAStoredBackgroundNameMessage for a name of another form.
  virtual std::filesystem::path screenshot_background_path(std::string_view name) const = 0;
  // Deletes a stored background picture; answers whether a file was removed. Never throws.
  virtual bool remove_screenshot_background(std::string_view name) const noexcept = 0;
};

// Run after every check and before the new collection is encoded and stored, with the
// counts the save will answer (removed_backgrounds still 0); throwing cancels the save.
using ScreenshotSavePreparation = std::function<void(const records::ScreenshotTemplatesSaved&)>;

// The collection of a row's text, never failing:
//  1. no row: schema version 1, no layouts;
//  2. text that reads as a collection: that collection;
//  3. other JSON: for an object, its `schemaVersion` when that is an integer within 64 bits
//     (else 1) and the elements of its `templates` array that read as a layout, in order;
//     any other JSON value: version 1, no layouts;
//  4. text that is not JSON: version 1, no layouts.
records::ScreenshotTemplateCollection parse_screenshot_templates(
    const std::optional<std::string>& text);

// One stored element of the `templates` array: the layout as it reads; or, when only its
// `backgroundImage` member keeps it from reading, the layout without a background picture;
// otherwise nothing (a non-object, or an object still unreadable without that member).
// Never fails, never logs.
std::optional<records::ScreenshotTemplate> parse_stored_screenshot_template(
    const json::Value& value);

// The stored collection. Throws the DatabaseError of the row read.
records::ScreenshotTemplateCollection screenshot_templates_config(db::Pool& pool);

// {"schemaVersion":N,"templates":[…]} with no white space; the digest is taken over it.
std::string encode_screenshot_templates(const records::ScreenshotTemplateCollection& collection);

// The collection's digest is screenshot_collection_digest (SHA-256 of this encoding).

// The background names that `stored` refers to and `updated` does not, each once, in no
// particular order.
std::vector<std::string> dropped_screenshot_backgrounds(
    const std::vector<records::ScreenshotTemplate>& stored,
    const std::vector<records::ScreenshotTemplate>& updated);

// Replaces the stored collection. `expected_digest`, when given, must equal the stored
// collection's digest (surrounding white space and ASCII case ignored), else Conflict
// kScreenshotTemplatesConflictMessage. Every failure leaves the row and every background
// file as they were; a failed deletion of a dropped picture after the write only counts as
// not removed.
records::ScreenshotTemplatesSaved save_screenshot_templates(
    const ScreenshotTemplateOwner& owner, const records::ScreenshotTemplateCollection& collection,
    const std::optional<std::string>& expected_digest,
    const ScreenshotSavePreparation& prepare = {});

}  // namespace keldrin::config
