#include "keldrin/core/patients/patient_order.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"

namespace keldrin::db::search_page {
namespace {

// A sort field id is checked against this alphabet and its definition before it is used at
// all, and then reaches the statement only as the bound value of kSortFieldParameter.
constexpr std::size_t kMaxCustomFieldIdBytes = 64;

constexpr char kDocumentCount[] = "(SELECT COUNT(*) FROM documents dc WHERE dc.patient_id = p.id)";
constexpr char kLastUpdated[] =
    "COALESCE((SELECT MAX(dm.import_date) FROM documents dm WHERE dm.patient_id = p.id), "
    "p.updated_at)";
constexpr char kPhoneBlank[] = "(CASE WHEN COALESCE(TRIM(p.phone), '') = '' THEN 1 ELSE 0 END)";
constexpr char kPhone[] = "COALESCE(p.phone, '')";

bool is_custom_field_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCustomFieldIdBytes) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether the checked id names a patient custom field of type "number"; throws the sort
// refusal when it names no patient custom field.
bool custom_field_is_number(Pool& pool, const std::string& id) {
  if (!is_custom_field_id(id)) throw AppError::validation(kInvalidSearchSortMessage);
  Connection connection = pool.acquire();
  const std::optional<std::string> type = connection.query_optional<std::string>(
      "SELECT field_type FROM custom_field_definitions WHERE id = ? AND scope = 'patient'", id);
  if (!type) throw AppError::validation(kInvalidSearchSortMessage);
  return *type == "number";
}

void add(PatientOrderKeys& out, std::string expr, bool descending, SqlArgKind kind) {
  out.keys.push_back(SortKey{std::move(expr), descending});
  out.kinds.push_back(kind);
}

}  // namespace

PatientSearchSort resolve_patient_sort(const std::string& label) {
  static const std::pair<std::string_view, PatientSortKind> kLabels[] = {
      {"lastName", PatientSortKind::LastName},
      {"firstName", PatientSortKind::FirstName},
      {"dob", PatientSortKind::Dob},
      {"lastUpdated", PatientSortKind::LastUpdated},
      {"documentCount", PatientSortKind::DocumentCount},
      {"documentDate", PatientSortKind::DocumentDate},
      {"phone", PatientSortKind::Phone},
  };
  for (const auto& [text, kind] : kLabels) {
    if (label == text) return {kind, {}};
  }
  if (label.starts_with("cf:")) return {PatientSortKind::Custom, label.substr(3)};
  throw AppError::validation(kInvalidSearchSortMessage);
}

void bind_order_parameters(Statement& statement, const PatientOrderKeys& order) {
  if (order.sort_field_id)
    statement.bind(std::string_view(kSortFieldParameter), *order.sort_field_id);
}

void append_name_tiebreak(PatientOrderKeys& keys, const std::string& name_key_expression) {
  add(keys, name_key_expression, false, SqlArgKind::Text);
  add(keys, "p.id", false, SqlArgKind::Text);
}

PatientOrderKeys patient_order_keys(const std::shared_ptr<Pool>& pool,
                                    const PatientSearchSort& sort, records::SortDir dir) {
  return with_database_site("search_page::patient_order_keys", [&] {
    // Checked before the name keys are touched, so a refused sort changes nothing.
    const bool numeric =
        sort.kind == PatientSortKind::Custom && custom_field_is_number(*pool, sort.custom_field_id);
    const std::string name_key = name_key_order_expression(pool);
    const bool d = dir == records::SortDir::Desc;
    PatientOrderKeys out;
    switch (sort.kind) {
      case PatientSortKind::LastName:
        add(out, name_key, d, SqlArgKind::Text);
        add(out, "p.id", d, SqlArgKind::Text);
        break;
      case PatientSortKind::FirstName:
        add(out, "p.first_name COLLATE NOCASE", d, SqlArgKind::Text);
        add(out, "p.last_name COLLATE NOCASE", d, SqlArgKind::Text);
        add(out, "p.id", d, SqlArgKind::Text);
        break;
      case PatientSortKind::Dob:
        add(out, "p.date_of_birth", d, SqlArgKind::Text);
        add(out, "p.id", d, SqlArgKind::Text);
        break;
      case PatientSortKind::DocumentCount:
        add(out, kDocumentCount, d, SqlArgKind::Integer);
        append_name_tiebreak(out, name_key);
        break;
      case PatientSortKind::LastUpdated:
      case PatientSortKind::DocumentDate:
        add(out, kLastUpdated, d, SqlArgKind::Text);
        append_name_tiebreak(out, name_key);
        break;
      case PatientSortKind::Phone:
        // The blank test stays ascending so that patients without a phone come last in both
        // directions.
        add(out, kPhoneBlank, false, SqlArgKind::Integer);
        add(out, kPhone, d, SqlArgKind::Text);
        append_name_tiebreak(out, name_key);
        break;
      case PatientSortKind::Custom: {
        // One named parameter, however often the value subquery appears (select list, ORDER
        // BY, keyset condition): the statement binds the id once, by name.
        const std::string value =
            std::string(
                "(SELECT cv.value FROM custom_field_values cv WHERE cv.patient_id = "
                "p.id AND cv.field_id = ") +
            kSortFieldParameter + ")";
        out.sort_field_id = sort.custom_field_id;
        add(out, "(CASE WHEN COALESCE(TRIM(" + value + "), '') = '' THEN 1 ELSE 0 END)", false,
            SqlArgKind::Integer);
        if (numeric) {
          add(out, "CAST(COALESCE(" + value + ", '') AS REAL)", d, SqlArgKind::Real);
        } else {
          add(out, "COALESCE(" + value + ", '') COLLATE NOCASE", d, SqlArgKind::Text);
        }
        append_name_tiebreak(out, name_key);
        break;
      }
    }
    return out;
  });
}

}  // namespace keldrin::db::search_page
