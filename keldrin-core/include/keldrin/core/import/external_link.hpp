#pragma once
// Links from a patient to a record of an outside web application (the browser link): how a
// link key and its label are formed from what the outside record supplies, and how a stored
// row is read back. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/records/external_links.hpp"

namespace keldrin::db {
class ResultRow;
}

namespace keldrin::import {

// The one outside system links are accepted from (exact, case-sensitive).
inline constexpr std::string_view kLinkSystem = "nexus";

struct ExternalLinkKey {
  std::string system;
  std::string instance;
  std::string external_id;
  bool operator==(const ExternalLinkKey&) const = default;
};

// ValidationError "The system|site|id of the outside record is not valid."
ExternalLinkKey external_link_from_record(std::string_view system, std::string_view site,
                                          std::string_view record_id);
// The label from the outside record's file number (trimmed; "#" and case kept). ValidationError
// "The file number of the outside record is not valid." or, for the accepted system without a
// usable number, "This outside record has no file number, so it cannot be linked."
std::optional<std::string> external_link_label(std::string_view system,
                                               const std::optional<std::string>& file_number);
// A row of external_links by column name; the first unreadable column's DatabaseError.
records::ExternalLink external_link_from_row(const db::ResultRow& row);

// Normalisers of the link texts. Each answers nullopt for an absent or blank text and throws
// ValidationError (message "invalid link text") for a control or invisible formatting
// character, a text longer than `max_chars`, or a character outside the field's set.
std::optional<std::string> normalize_link_text(const std::optional<std::string>& text,
                                               std::size_t max_chars);
std::optional<std::string> normalize_link_site(const std::optional<std::string>& site);
std::optional<std::string> normalize_link_record_id(const std::optional<std::string>& id);
// Trimmed, one leading "#" removed, trimmed again, lower-cased; nullopt when nothing is left.
std::optional<std::string> normalize_file_number(std::string_view text);

}  // namespace keldrin::import
