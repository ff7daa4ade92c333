#pragma once
// Helpers shared by the document, drawing layer and derivation tests: patients written
// straight into a real vault, documents made through the repository, a clock that stands
// still where the test puts it, and the AppError of a call.

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace keldrin::documenttest {

inline util::UtcMillis stamp(std::string_view text) {
  auto parsed = util::parse_utc_millis(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(util::UtcMillis{});
}

// A clock that answers `now` until the test moves it.
struct FixedClock {
  util::UtcMillis now;
  explicit FixedClock(std::string_view at) : now(stamp(at)) {}
  db::Clock clock() {
    return [this] { return now; };
  }
};

inline std::string add_patient(db::Pool& pool) {
  const std::string id = util::new_uuid_v4();
  db::Connection c = pool.acquire();
  c.execute(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
      "'1980-01-01')",
      id);
  return id;
}

inline db::NewDocument new_document(const std::string& patient_id, std::string file_type = "jpg",
                                    std::string stored_filename = "") {
  db::NewDocument d;
  d.patient_id = patient_id;
  d.original_filename = "scan." + file_type;
  d.stored_filename =
      stored_filename.empty() ? util::new_uuid_v4() + "." + file_type : std::move(stored_filename);
  d.file_type = std::move(file_type);
  d.mime_type = "application/octet-stream";
  d.document_date = "2024-03-05T10:00:00.000Z";
  d.import_date = "2024-03-06T08:00:00.000Z";
  d.file_size = 1234;
  return d;
}

using keldrin::testing::error_of;

}  // namespace keldrin::documenttest
