#pragma once
// Small checks of values that come from a user, a file or a stored row before they are used,
// and the wording of two results. Pure functions; safe on any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/core/records/screenshot_template.hpp"
#include "keldrin/core/records/screenshot_templates.hpp"
#include "keldrin/core/records/templates.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// The failure reasons of a template synchronisation travel as snake_case words.
KELDRIN_JSON_ENUM(SyncFailureCode, {SyncFailureCode::InvalidFormat, "invalid_format"},
                  {SyncFailureCode::TooLarge, "too_large"}, {SyncFailureCode::Stale, "stale"},
                  {SyncFailureCode::Invalidated, "invalidated"}, {SyncFailureCode::Ambiguous, "ambiguous"},
                  {SyncFailureCode::Io, "io"}, {SyncFailureCode::NotRecorded, "not_recorded"})
// Markers written by other programs may hold the data-less object form {"io": null}.
KELDRIN_JSON_UNIT_OBJECT_FORM(SyncFailureCode)

}  // namespace keldrin::records

namespace keldrin::util {

inline constexpr char kChosenPatientIdInvalid[] = "the chosen patient id is not valid";
inline constexpr char kUnusableFileName[] = "unusable file name";
inline constexpr char kNoFileExtension[] = "no file extension, so the file type is unknown";
inline constexpr char kScreenshotTemplatesNotSerializable[] = "the screenshot templates could not be serialized";

// `text` without White_Space at either end. Unlike trim_unicode, a byte order mark is kept:
// checks that speak of "empty after trimming" judge by White_Space alone. Views into `text`.
std::string_view trim_white_space(std::string_view text);

// Reads `text` as a date by the pattern year-month-day: a year of one to four decimal
// digits, a month and a day of one or two digits, separated by "-", nothing before or after,
// naming a day that exists. 2024-2-9 reads as 2024-02-09.
std::optional<std::chrono::year_month_day> read_ymd_date(std::string_view text);

// The patient chosen as the target of an import. Absent passes; present passes only as a
// 36-character hyphenated UUID (either letter case). Anything else throws
// AppError::validation(kChosenPatientIdInvalid).
void validate_patient_id(const std::optional<std::string>& patient_id);

// A decimal integer with an optional "+" or "-" and nothing else. Absent, empty, a lone
// sign, any other character (a blank included) or a value outside the signed 64-bit range
// gives 0, so a missing or malformed setting (the clinic's UTC offset in minutes) reads as 0.
std::int64_t parse_signed_decimal(const std::optional<std::string_view>& text);

// The outcome of clean_file_name: the cleaned name, or the sentence saying why there is
// none (kUnusableFileName, kNoFileExtension). Callers word the sentence their own way, e.g.
// "export file name: " followed by it.
struct CleanFileName {
  std::string name;     // set when ok()
  std::string problem;  // empty when ok()

  bool ok() const noexcept { return problem.empty(); }
};

// Keeps what follows the last "/" or "\", removes ":" and control characters (U+0000-U+001F,
// U+007F-U+009F), trims White_Space; then refuses an empty name or one of full stops only
// (kUnusableFileName) and a name without an extension (kNoFileExtension): no full stop after
// the first character, or nothing after the last one. Invalid UTF-8 reads as U+FFFD.
CleanFileName clean_file_name(std::string_view path_or_name);

// A part name or link target read from an office package, as text when it is safe to use
// as a key and a relative path: valid UTF-8, not empty, no leading "/", no NUL, no "\"; not
// a canonical array index (a decimal without a leading zero, or "0", of at most 4294967294);
// not one of the names inherited by every script object ("__proto__", "constructor", ...);
// and, leaving out one trailing "/", made of "/"-separated segments that are neither empty
// nor "." nor "..". The answer keeps a trailing "/". Anything else answers nullopt.
std::optional<std::string> package_part_name(std::span<const std::uint8_t> bytes);
std::optional<std::string> package_part_name(std::string_view bytes);

// The sentence recorded when the screenshot templates were saved:
// "saved 3 screenshot template(s); deleted 2 unreferenced background picture(s)" when every
// unreferenced picture was deleted, else
// "saved 3 screenshot template(s); 2 background picture(s) no longer referenced, 1 deleted".
std::string screenshot_save_summary(const records::ScreenshotTemplatesSaved& saved);


// The change check of the stored screenshot templates: the lower-case hexadecimal SHA-256
// (64 digits) of the collection as its compact writer emits it. A failure of the writer
// throws AppError::validation(kScreenshotTemplatesNotSerializable).
std::string screenshot_collection_digest(const records::ScreenshotTemplateCollection& collection);

// The collection with its digest, as the reading of the screenshot templates answers it.
// When the digest cannot be computed, the error of screenshot_collection_digest propagates
// and the collection is released.
records::ScreenshotTemplatesWithDigest templates_with_digest(records::ScreenshotTemplateCollection collection);

}  // namespace keldrin::util
