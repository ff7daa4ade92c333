#pragma once
// The patient repository: the table `patients`, its record operations, the taxonomy tags
// of listed patients and the keyset-paged patient list.
//
// Stateless: every call takes connections from the shared pool (one per statement or per
// transaction) and holds no lock of its own, so it is safe from any number of threads.
// Optimistic concurrency: a patient's `updated_at` text is its version token; update (and
// delete, when given one) only writes while the stored token equals the caller's, so of two
// writers presenting the same token the first wins and the second gets a Conflict. Deleting
// a patient removes its dependent rows through the ON DELETE CASCADE foreign keys, which
// every pooled connection enforces; files on disk are not touched here.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/page.hpp"
#include "keldrin/core/records/page.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/tags.hpp"

namespace keldrin::db {

class Pool;
class Statement;

inline constexpr char kPatientModifiedMessage[] =
    "Patient was modified by another session. Please reload and try again.";
// Followed by the id's canonical text.
inline constexpr char kPatientNotFoundPrefix[] = "Patient not found: ";
// Followed by the UUID reader's description of the fault.
inline constexpr char kInvalidUuidPrefix[] = "Invalid UUID: ";

// Reads the current row of a statement over `patients` (columns found by name) into a
// Patient: the six required columns must hold text, the seven optional ones text or NULL,
// and `document_count`, read only when the result has such a column, an integer (else the
// count is 0). Anything else throws DatabaseError. `tags` stays empty.
records::Patient decode_patient_row(const Statement& row);

namespace patient_repository {

// Access-group restriction of a listing: absent for a caller who may see every patient,
// else the ids of the caller's groups (an empty list sees nothing).
using AccessGroupIds = std::optional<std::vector<std::string>>;

// Ids per tag statement; a page of at most 500 patients costs one statement.
inline constexpr std::size_t kTagChunkSize = 900;

// Page sizes of the patient list: 100 when the request gives none (or 0), at most 500.
inline constexpr std::uint32_t kDefaultPageSize = 100;
inline constexpr std::uint32_t kMaxPageSize = 500;
// With a name filter, rows are read in batches of at least this many (twice the page size
// for larger pages), since the in-memory matcher may refuse most of them.
inline constexpr std::size_t kMinFilteredBatch = 50;

// Inserts a patient (new v4 id, created_at = updated_at = now, a blank date of birth
// replaced by today's local date 12 years back, any other written zero-padded as
// "YYYY-MM-DD", the name key of the names as sent) and its memberships of the request's
// join_access_group_ids (existing groups only) in one BEGIN IMMEDIATE transaction, and answers the stored row. The caller has checked the
// request (service::validate_create_patient).
records::Patient create(const std::shared_ptr<Pool>& pool,
                        const records::CreatePatientRequest& request);

// The stored patient, documentCount 0 and no tags. `id` is a UUID in any standard text
// form (ValidationError "Invalid UUID: …" otherwise); NotFound "Patient not found: <id>".
records::Patient get(const std::shared_ptr<Pool>& pool, std::string_view id);

// Merges the given fields into the stored row under the version check and answers the
// stored row. Absent fields keep their value; a null optional text clears it; a blank date
// of birth becomes the default date and any other is stored zero-padded. The new `updated_at` is
// always strictly later than the one it replaces (at least 1 ms later, even within one millisecond
// or after the clock stepped back), so a stale token can never match again. ValidationError for a
// bad id, NotFound for a missing row, Conflict kPatientModifiedMessage for a stale `updatedAt`.
records::Patient update(const std::shared_ptr<Pool>& pool,
                        const records::UpdatePatientRequest& request);

// Deletes the patient and, through the cascades, everything that belongs to it (library
// documents linked to it stay; only the link goes). With `expected_updated_at` only while
// the stored token equals it: Conflict kPatientModifiedMessage when the row exists under
// another token. NotFound when there is no row; ValidationError for a bad id.
void remove(const std::shared_ptr<Pool>& pool, std::string_view id,
            std::optional<std::string_view> expected_updated_at = std::nullopt);

// Every patient with documentCount and tags, by last name then first name (byte order).
std::vector<records::Patient> list(const std::shared_ptr<Pool>& pool);

// The taxonomy nodes of the given patients as Tags (tagType "taxonomy", empty createdAt),
// each list in byte order of node name; patients without nodes have no entry. No ids: no
// statement. One statement per kTagChunkSize ids.
std::map<std::string, std::vector<records::Tag>> load_patient_tags(
    const std::shared_ptr<Pool>& pool, std::span<const std::string> ids);

// One keyset page of the patient list. `total` is counted only on a first page without a
// name filter. A quick filter too long to search for (name_filter_exceeds_bound) matches
// nothing: an empty page without a cursor or total. A cursor of another list or order, or a damaged
// one, throws ValidationError kInvalidPageCursorText. The last-name order first fills missing name
// keys (see name_key_order_expression); a cursor taken while the order fell back to the unkeyed
// expression is refused once the keyed order is back, and the other way round.
records::Page<records::Patient> list_page(const std::shared_ptr<Pool>& pool,
                                          const records::PatientPageRequest& request,
                                          const AccessGroupIds& access_groups = std::nullopt);

// Every visible patient with documentCount and tags, by last name then first name.
std::vector<records::Patient> list_with_document_counts(const std::shared_ptr<Pool>& pool,
                                                        const AccessGroupIds& access_groups);

}  // namespace patient_repository

// Appended to the signature of a last-name page ordered by kNameKeyFallbackExpression.
inline constexpr char kNameKeyFallbackSignatureSuffix[] = ":unkeyed";

// The signature a patient list cursor carries: "patients:<sort>:<asc|desc>", followed by
// kNameKeyFallbackSignatureSuffix when the page orders by the name-key fallback.
std::string patient_page_signature(records::PatientSort sort, records::SortDir dir,
                                   bool name_key_fallback = false);

// One batch statement of the patient list: the patient columns, the document count, the
// sort columns as k0, k1, …, the conditions joined by AND, the order and the fetch size.
std::string build_patient_page_query(const std::vector<SortKey>& sort_columns,
                                     const std::vector<std::string>& conditions,
                                     std::size_t fetch_size);

// The repository as the patient write commands take it (service::run_patient_command):
// create(request), update(request), remove(id).
class PatientRepository {
 public:
  explicit PatientRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  records::Patient create(const records::CreatePatientRequest& request) const {
    return patient_repository::create(pool_, request);
  }
  records::Patient update(const records::UpdatePatientRequest& request) const {
    return patient_repository::update(pool_, request);
  }
  void remove(std::string_view id,
              std::optional<std::string_view> expected_updated_at = std::nullopt) const {
    patient_repository::remove(pool_, id, expected_updated_at);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace keldrin::db
