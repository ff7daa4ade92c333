#pragma once
// Helpers shared by the restore check tests: rows written straight into a real vault, stored
// files written into its data folder, a recount of the stored tag counts that answers what
// the test tells it, and a pause that only records how long it was asked to wait.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/check_connection.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"

namespace keldrin::restorechecktest {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, 'x');
}

inline void add_patient(db::Connection& c, const std::string& id) {
  c.execute(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
      "'1980-01-01')",
      id);
}

// A documents row of `patient_id` with the given names; no file is written.
inline void add_document(db::Connection& c, const std::string& id, const std::string& patient_id,
                         const std::string& stored_filename,
                         const std::optional<std::string>& thumbnail_filename = std::nullopt) {
  c.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at, thumbnail_filename) "
      "VALUES (?, ?, 'scan.jpg', ?, 'jpg', 'image/jpeg', 10, '2024-03-05T10:00:00.000Z', "
      "'2024-03-06T08:00:00.000Z', '2024-03-06T08:00:00.000Z', '2024-03-06T08:00:00.000Z', ?)",
      id, patient_id, stored_filename, thumbnail_filename);
}

inline void add_library_document(db::Connection& c, const std::string& id,
                                 const std::string& stored_filename) {
  c.execute(
      "INSERT INTO library_documents (id, title, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, content_hash, created_at, updated_at) "
      "VALUES (?, 'Leaflet', 'leaflet.pdf', ?, 'pdf', 'application/pdf', 10, ?, "
      "'2024-03-06T08:00:00.000Z', "
      "'2024-03-06T08:00:00.000Z')",
      id, stored_filename, "hash-" + id);
}

// The pauses a step asked for, instead of waiting them.
struct PauseLog {
  std::vector<std::chrono::milliseconds> pauses;
  storage::RetryPause pause() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

// The recount of the stored tag counts, answering as scripted and recording its calls.
class ScriptedRecount : public db::tag_stats_fill::TotalsRecount {
 public:
  std::optional<db::tag_stats_fill::TotalsComparison> sample;  // what sample_check answers
  db::tag_stats_fill::SwitchOffOutcome switch_off;             // what check_and_switch_off answers
  std::optional<AppError> failure;                             // thrown by both when set
  int sample_calls = 0;
  int switch_off_calls = 0;
  std::string reason;

  std::optional<db::tag_stats_fill::TotalsComparison> sample_check(db::Pool&) override {
    ++sample_calls;
    if (failure) throw *failure;
    return sample;
  }
  db::tag_stats_fill::SwitchOffOutcome check_and_switch_off(db::Pool&,
                                                            std::string_view why) override {
    ++switch_off_calls;
    reason = std::string(why);
    if (failure) throw *failure;
    return switch_off;
  }
};

// A second pool on the vault's file with one connection and a short acquire time-out: while
// the test holds that connection, every acquisition times out at once.
inline std::shared_ptr<db::Pool> one_connection_pool(const db::Pool& vault_pool) {
  db::PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(5);
  return db::Pool::open(vault_pool.connect_options(), options);
}

}  // namespace keldrin::restorechecktest
