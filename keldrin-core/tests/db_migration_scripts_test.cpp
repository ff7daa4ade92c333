// The compiled migration scripts, applied in order to an in-memory database through the
// raw SQLCipher API (no runner involved): the list itself, the bytes that were embedded,
// the schema they leave behind, the triggers they install and what they do to rows that
// already exist when an older database is upgraded.

#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "db/migrations/embedded_migrations.hpp"

namespace {

using keldrin::db::embedded_migrations;

constexpr std::int64_t kLatestVersion = 74;
constexpr std::string_view kRootDiagnostic = "a0000000-0000-0000-0000-0000000000d1";
constexpr std::string_view kRootTreatment = "a0000000-0000-0000-0000-0000000000d2";
constexpr std::string_view kRootDocuments = "a0000000-0000-0000-0000-0000000000d3";

// A private in-memory database with foreign keys enforced, as every vault connection has.
class Db {
 public:
  Db() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("cannot open an in-memory database");
    }
    exec("PRAGMA foreign_keys = ON");
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one or more statements; returns SQLite's message on failure.
  std::optional<std::string> try_exec(std::string_view sql) {
    const std::string text(sql);
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return std::nullopt;
    std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    return message;
  }

  void exec(std::string_view sql) {
    const auto error = try_exec(sql);
    if (error) throw std::runtime_error("statement failed: " + *error + "\n" + std::string(sql));
  }

  // Every row of a query, its columns joined by '|', NULL written as "NULL".
  std::vector<std::string> rows(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(std::string("cannot prepare: ") + sqlite3_errmsg(db_) + "\n" +
                               std::string(sql));
    }
    std::vector<std::string> out;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
      throw std::runtime_error(std::string("query failed: ") + sqlite3_errmsg(db_));
    return out;
  }

  std::string one(std::string_view sql) {
    const auto all = rows(sql);
    if (all.size() != 1) throw std::runtime_error("expected one row from: " + std::string(sql));
    return all.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Applies the migrations from..to, each inside its own transaction, the way the runner does.
void migrate(Db& db, std::int64_t from, std::int64_t to) {
  for (const auto& migration : embedded_migrations()) {
    if (migration.version < from || migration.version > to) continue;
    db.exec("BEGIN");
    if (const auto error = db.try_exec(migration.sql)) {
      db.exec("ROLLBACK");
      throw std::runtime_error("migration " + std::to_string(migration.version) +
                               " failed: " + *error);
    }
    db.exec("COMMIT");
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::string column_names(Db& db, std::string_view table) {
  return join(
      db.rows("SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid"));
}

std::filesystem::path migrations_folder() {
  // The source folder comes from the build: __FILE__ may be relative when the compiler cache
  // rewrites paths.
  return std::filesystem::path(KELDRIN_CORE_SOURCE_DIR) / "src" / "db" / "migrations";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ------------------------------------------------------------------ the compiled list

TEST(MigrationScripts, VersionsRunFromOneToLatestWithDescriptions) {
  const auto migrations = embedded_migrations();
  ASSERT_EQ(migrations.size(), static_cast<std::size_t>(kLatestVersion));
  const std::regex words("[a-z0-9]+( [a-z0-9]+)*");
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    SCOPED_TRACE(migrations[i].version);
    EXPECT_EQ(migrations[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_TRUE(std::regex_match(std::string(migrations[i].description), words))
        << "'" << migrations[i].description << "'";
    EXPECT_FALSE(migrations[i].sql.empty());
  }

  // Descriptions are stored in every database's bookkeeping table.
  const std::map<std::int64_t, std::string_view> expected = {
      {1, "initial schema"},
      {12, "schema version"},
      {22, "sessions and remote viewer role"},
      {41, "template output format app validated"},
      {55, "templates encrypted root"},
      {67, "tag stats"},
      {70, "audit filter and job finished indexes"},
      {73, "external links"},
      {74, "document date order index"},
  };
  for (const auto& [version, description] : expected) {
    EXPECT_EQ(migrations[static_cast<std::size_t>(version - 1)].description, description)
        << "version " << version;
  }
  EXPECT_EQ(migrations[54].sql, "SELECT 1;");
}

TEST(MigrationScripts, EmbeddedBytesAreTheFilesBytes) {
  const auto folder = migrations_folder();
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;

  std::map<std::int64_t, std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".sql") continue;
    const auto name = entry.path().filename().string();
    ASSERT_TRUE(std::regex_match(name, std::regex("[0-9]{4}_[a-z0-9_]+\\.sql"))) << name;
    const auto version = std::stoll(name.substr(0, 4));
    EXPECT_TRUE(files.emplace(version, entry.path()).second) << "two scripts for " << version;
  }
  ASSERT_EQ(files.size(), embedded_migrations().size()) << "a script is not in migrations.list";

  for (const auto& migration : embedded_migrations()) {
    SCOPED_TRACE(migration.version);
    const auto file = files.find(migration.version);
    ASSERT_NE(file, files.end());
    // Byte for byte, trailing newline included: the checksum is taken over these bytes.
    const auto on_disk = read_file(file->second);
    EXPECT_TRUE(migration.sql == on_disk)
        << file->second.filename() << ": embedded " << migration.sql.size() << " bytes, file "
        << on_disk.size() << " bytes";
  }
}

// ------------------------------------------------------------------ the final schema

class MigratedSchema : public ::testing::Test {
 protected:
  void SetUp() override { migrate(db, 1, kLatestVersion); }
  Db db;
};

TEST_F(MigratedSchema, IsSoundAndHoldsExactlyTheFinalTables) {
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty());

  const std::vector<std::string> expected = {"access_groups",
                                             "app_config",
                                             "audit_chain_anchor",
                                             "audit_log",
                                             "cephalo_imported_exports",
                                             "cephalo_links",
                                             "cephalo_pushed_images",
                                             "custom_field_definitions",
                                             "custom_field_values",
                                             "document_annotations",
                                             "document_derivations",
                                             "document_milestone_override",
                                             "document_tags",
                                             "document_taxonomy",
                                             "document_templates",
                                             "document_time_tags",
                                             "documents",
                                             "external_links",
                                             "import_scenarios",
                                             "jobs",
                                             "library_document_patients",
                                             "library_document_taxonomy",
                                             "library_documents",
                                             "mcp_audit_chain_anchor",
                                             "mcp_audit_log",
                                             "model_groups",
                                             "patient_access_groups",
                                             "patient_access_log",
                                             "patient_relations",
                                             "patient_tags",
                                             "patient_taxonomy",
                                             "patient_taxonomy_teeth",
                                             "patients",
                                             "relation_types",
                                             "roles",
                                             "scenario_position_tags",
                                             "scenario_positions",
                                             "schema_version",
                                             "sessions",
                                             "tag_node_totals",
                                             "tag_patient_documents",
                                             "tag_stats_state",
                                             "tags",
                                             "taxonomy_closure",
                                             "taxonomy_nodes",
                                             "taxonomy_snapshots",
                                             "time_categories",
                                             "time_category_nodes",
                                             "user_access_groups",
                                             "users"};
  ASSERT_EQ(expected.size(), 50u);
  // Stash tables and retired tables must be gone as well.
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'table' "
                    "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"),
            expected);
}

TEST_F(MigratedSchema, SeedsTheFixedRows) {
  struct Case {
    const char* what;
    const char* query;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"tags",
       "SELECT id, name, tag_type, role, archived_at, children_version FROM tags ORDER BY id",
       {"a0000000-0000-0000-0000-000000000001|intra-oral|document_type|independent|NULL|0",
        "a0000000-0000-0000-0000-000000000002|extra-oral|document_type|independent|NULL|0",
        "a0000000-0000-0000-0000-000000000003|panoramic|document_type|independent|NULL|0",
        "a0000000-0000-0000-0000-000000000004|scan|document_type|independent|NULL|0",
        "b0000000-0000-0000-0000-000000000001|initial documentation|smart|independent|NULL|0",
        "b0000000-0000-0000-0000-000000000002|last appointment|smart|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000001|lateral|document_type|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000002|right|document_type|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000003|left|document_type|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000004|occlusal|document_type|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000005|frontal|document_type|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000006|maxillary|document_type|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000007|mandibular|document_type|independent|NULL|0",
        "c1000000-0000-0000-0000-000000000008|smile|document_type|independent|NULL|0",
        "c2000000-0000-0000-0000-000000000001|intra oral frontal|document_type|independent|NULL|0",
        "c2000000-0000-0000-0000-000000000002|intra oral lateral "
        "right|document_type|independent|NULL|0",
        "c2000000-0000-0000-0000-000000000003|intra oral lateral "
        "left|document_type|independent|NULL|0",
        "c2000000-0000-0000-0000-000000000004|intra oral occlusal "
        "maxillary|document_type|independent|NULL|0",
        "c2000000-0000-0000-0000-000000000005|intra oral occlusal "
        "mandibular|document_type|independent|NULL|0",
        "c2000000-0000-0000-0000-000000000006|extra oral frontal "
        "smile|document_type|independent|NULL|0"}},
      {"taxonomy roots",
       "SELECT id, name, IFNULL(parent_id, 'NULL'), root = id, scope, is_system, fdi_enabled, "
       "display_order, version FROM taxonomy_nodes ORDER BY id",
       {"a0000000-0000-0000-0000-0000000000d1|Diagnostic|NULL|1|patient|1|0|0|0",
        "a0000000-0000-0000-0000-0000000000d2|Treatment|NULL|1|patient|1|0|1|0",
        "a0000000-0000-0000-0000-0000000000d3|Documents|NULL|1|document|1|0|2|0"}},
      {"closure of the roots",
       "SELECT ancestor_id = descendant_id, depth FROM taxonomy_closure",
       {"1|0", "1|0", "1|0"}},
      {"tag stats state",
       "SELECT id, valid, tree_dirty, fill_after, patients_total FROM tag_stats_state",
       {"1|1|0|NULL|0"}},
      {"relation types",
       "SELECT id, builtin_key, forward_label, reverse_label, is_symmetric, is_active, "
       "display_order, "
       "source_entity_type, target_entity_type, version FROM relation_types ORDER BY display_order",
       {"0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a40|sibling|NULL|NULL|1|1|0|patient|patient|1",
        "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a41|parent|NULL|NULL|0|1|1|patient|patient|1",
        "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a42|spouse|NULL|NULL|1|1|2|patient|patient|1",
        "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a43|referred|NULL|NULL|0|1|3|patient|patient|1",
        "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a44|guarantor|NULL|NULL|0|1|4|patient|patient|1"}},
      {"roles",
       "SELECT id, name, is_system, permissions FROM roles ORDER BY rowid",
       {R"(front_office|NULL|0|["create_patient","use_ai","view_all_patients","view_patient_file","view_patient_list"])",
        R"(dental_assistant|NULL|0|["import_documents","manage_library","search_view","tag_documents","use_ai","view_all_patients","view_patient_file","view_patient_list"])",
        R"(dentist|NULL|0|["archive_delete","comparison_view","create_patient","export_patient","import_documents","import_patient","manage_library","search_view","tag_documents","use_ai","view_all_patients","view_patient_file","view_patient_list"])",
        R"(admin|NULL|1|["apply_update","archive_delete","comparison_view","create_patient","export_patient","import_documents","import_patient","manage_access_groups","manage_library","manage_settings","manage_users","search_view","tag_documents","use_ai","view_all_patients","view_patient_file","view_patient_list"])",
        R"(remote_viewer|NULL|1|["comparison_view","search_view","view_all_patients","view_patient_file","view_patient_list"])"}},
      {"legacy version table",
       "SELECT version, description FROM schema_version",
       {"12|Schema version tracking"}},
      {"no users, sessions or patients",
       "SELECT (SELECT COUNT(*) FROM users) + (SELECT COUNT(*) FROM sessions) + "
       "(SELECT COUNT(*) FROM patients)",
       {"0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.rows(c.query), c.rows) << c.what;
  }
}

TEST_F(MigratedSchema, TablesHaveTheirFinalColumnsInOrder) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"patients",
       "id,last_name,first_name,date_of_birth,phone,email,address,referring_practitioner,notes,"
       "gender,"
       "insurance_id,created_at,updated_at,tagging_version,custom_fields_version,name_key"},
      {"documents",
       "id,patient_id,original_filename,stored_filename,file_type,mime_type,file_size,document_"
       "date,"
       "import_date,notes,created_at,updated_at,thumbnail_filename,tagging_version,thumb_pipeline,"
       "edit_generation,edit_lease_until,content_sha256,preview_state"},
      {"library_documents",
       "id,title,original_filename,stored_filename,file_type,mime_type,file_size,content_hash,"
       "notes,"
       "created_at,updated_at,thumbnail_filename,tagging_version,extracted_text,thumb_pipeline,"
       "preview_state"},
      {"users",
       "id,username,password_hash,role,created_at,updated_at,failed_login_attempts,locked_until,"
       "mfa_secret,mfa_enabled,mfa_last_step,session_idle_secs,keep_session_on_close"},
      {"sessions", "token,user_id,username,role,created_at,expires_at,last_activity,idle_secs"},
      {"roles",
       "id,name,permissions,is_system,created_at,updated_at,session_idle_secs,keep_session_on_"
       "close"},
      {"tags", "id,name,tag_type,created_at,role,archived_at,children_version"},
      {"taxonomy_nodes",
       "id,name,parent_id,root,scope,is_system,fdi_enabled,display_order,version,created_at"},
      {"audit_log",
       "id,user_id,username,action,entity_type,entity_id,patient_id,details,created_at,prev_mac,"
       "mac"},
      {"mcp_audit_log",
       "id,timestamp,client_id,tool_name,parameters,permission_gate,result,error_message,created_"
       "at,"
       "prev_mac,mac"},
      {"jobs",
       "id,kind,state,payload,progress_done,progress_total,attempts,max_attempts,last_error,"
       "idempotency_key,owner_user_id,patient_id,result_document_id,outcome,created_at,started_at,"
       "finished_at,run_after,lease_until,worker_id"},
      {"document_templates",
       "id,name,kind,output_format,config,is_system,version,created_at,updated_at"},
      {"relation_types",
       "id,builtin_key,forward_label,reverse_label,is_symmetric,is_active,display_order,"
       "source_entity_type,target_entity_type,version,created_at,updated_at"},
      {"tag_stats_state", "id,valid,tree_dirty,fill_after,patients_total"},
      {"taxonomy_closure", "ancestor_id,descendant_id,depth"},
      {"external_links", "id,system,instance,external_id,patient_id,label,created_at"},
      {"patient_access_log", "id,patient_id,user_id,accessed_at"},
      {"schema_version", "version,description,applied_at"},
  };
  for (const auto& [table, columns] : cases) {
    EXPECT_EQ(column_names(db, table), columns) << table;
  }
}

TEST_F(MigratedSchema, IndexesAndTriggersAreTheFinalOnes) {
  const auto indexes = [&](const char* table) {
    return join(db.rows(
        std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '") +
        table + "' AND sql IS NOT NULL ORDER BY name"));
  };
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"documents",
       "idx_documents_date_id,idx_documents_import_patient,idx_documents_patient_date,"
       "idx_documents_patient_id,idx_documents_patient_import,idx_documents_patient_sha,"
       "idx_documents_preview_state"},
      {"audit_log",
       "idx_audit_log_action,idx_audit_log_action_created_id,idx_audit_log_created,"
       "idx_audit_log_created_id,idx_audit_log_patient,idx_audit_log_patient_created_id,"
       "idx_audit_log_user,idx_audit_log_user_created_id"},
      {"jobs",
       "idx_jobs_owner_created,idx_jobs_owner_finished,idx_jobs_owner_state,idx_jobs_patient,"
       "idx_jobs_result_document,idx_jobs_state_created"},
      {"patients",
       "idx_patients_created_at,idx_patients_date_of_birth,idx_patients_dob_id,"
       "idx_patients_first_last_id,idx_patients_first_name,idx_patients_last_name,"
       "idx_patients_name_key,idx_patients_updated_at,idx_patients_updated_at_id"},
      {"taxonomy_nodes",
       "idx_taxonomy_nodes_parent,idx_taxonomy_nodes_root,idx_taxonomy_nodes_scope,"
       "idx_taxonomy_nodes_sibling_name"},
      {"document_taxonomy", "idx_document_taxonomy_node_document"},
      {"users", "idx_users_username"},
      {"roles", "idx_roles_name"},
  };
  for (const auto& [table, expected] : cases) {
    EXPECT_EQ(indexes(table), expected) << table;
  }

  EXPECT_EQ(db.rows("SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'trigger' "
                    "AND name LIKE 'trg\\_tagstats\\_%' ESCAPE '\\' ORDER BY name"),
            (std::vector<std::string>{
                "trg_tagstats_doc_au|documents", "trg_tagstats_doc_bd|documents",
                "trg_tagstats_dt_ad|document_taxonomy", "trg_tagstats_dt_ai|document_taxonomy",
                "trg_tagstats_dt_au|document_taxonomy", "trg_tagstats_node_ad|taxonomy_nodes",
                "trg_tagstats_node_ai|taxonomy_nodes", "trg_tagstats_node_au|taxonomy_nodes",
                "trg_tagstats_pat_ad|patients", "trg_tagstats_pat_ai|patients"}));
  EXPECT_EQ(db.rows("SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'trigger' "
                    "AND name NOT LIKE 'trg\\_tagstats\\_%' ESCAPE '\\' ORDER BY name"),
            (std::vector<std::string>{"patients_name_key_reset|patients",
                                      "trg_block_associated_standalone|patient_tags",
                                      "trg_block_delete_root_node|taxonomy_nodes",
                                      "trg_block_mutate_root_node|taxonomy_nodes"}));
}

TEST_F(MigratedSchema, AuditLogAdmitsExactlyTheFinalVocabulary) {
  const std::vector<std::string> actions = {"create",
                                            "import",
                                            "update",
                                            "delete",
                                            "export",
                                            "read",
                                            "access_denied",
                                            "login",
                                            "logout",
                                            "login_failed",
                                            "login_locked",
                                            "mfa_enrolled",
                                            "mfa_disabled",
                                            "mfa_failed",
                                            "inspect_import",
                                            "backup_export",
                                            "backup_restore",
                                            "bulk_export",
                                            "backup_schedule_config",
                                            "update_served",
                                            "library_import",
                                            "library_update",
                                            "library_delete",
                                            "library_link",
                                            "library_unlink",
                                            "relation_type_create",
                                            "relation_type_update",
                                            "relation_type_delete",
                                            "relation_create",
                                            "relation_delete",
                                            "rotate_encryption_keys",
                                            "enroll_recovery_kit",
                                            "export_recovery_kit",
                                            "backup_extract",
                                            "secure_delete_export",
                                            "data_dir_move",
                                            "generate",
                                            "tag_assign",
                                            "taxonomy_assign",
                                            "taxonomy_restore",
                                            "tag_system_unlock",
                                            "milestone_set",
                                            "milestone_clear",
                                            "custom_field_set",
                                            "time_assign",
                                            "key_ops_unlock"};
  const std::vector<std::string> entities = {
      "document",      "patient",          "user",          "session",
      "system",        "database",         "template",      "library_document",
      "relation_type", "patient_relation", "tag",           "taxonomy_node",
      "custom_field",  "scenario",         "time_category", "role",
      "model_group",   "access_group"};
  ASSERT_EQ(actions.size(), 46u);
  ASSERT_EQ(entities.size(), 18u);

  int id = 0;
  const auto insert = [&](const std::string& action, const std::string& entity) {
    return db.try_exec("INSERT INTO audit_log (id, action, entity_type) VALUES ('a" +
                       std::to_string(++id) + "', '" + action + "', '" + entity + "')");
  };
  for (const auto& action : actions) EXPECT_EQ(insert(action, "system"), std::nullopt) << action;
  for (const auto& entity : entities) EXPECT_EQ(insert("update", entity), std::nullopt) << entity;
  EXPECT_NE(insert("rename", "system"), std::nullopt);
  EXPECT_NE(insert("update", "invoice"), std::nullopt);
  EXPECT_NE(insert("UPDATE", "system"), std::nullopt);
  // The default time stamp: UTC with milliseconds and a Z.
  EXPECT_TRUE(std::regex_match(db.one("SELECT created_at FROM audit_log LIMIT 1"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST_F(MigratedSchema, ConstraintsRefuseBadRows) {
  db.exec(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) "
      "VALUES ('p1', 'Doe', 'Jane', '1990-01-01')");
  db.exec(
      "INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'jane', 'h', 'admin')");
  struct Case {
    const char* sql;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"UPDATE users SET session_idle_secs = 14400, keep_session_on_close = 1", true},
      {"UPDATE users SET session_idle_secs = 901", false},
      {"UPDATE users SET keep_session_on_close = 2", false},
      {"UPDATE roles SET session_idle_secs = -1 WHERE id = 'admin'", true},
      {"UPDATE roles SET session_idle_secs = 0 WHERE id = 'admin'", false},
      {"UPDATE users SET role = 'a-custom-role-uuid'", true},
      {"INSERT INTO sessions (token, user_id, username, role, created_at, expires_at, "
       "last_activity, idle_secs) "
       "VALUES ('t1', 'u1', 'jane', 'admin', 'x', 'y', 'x', 28800)",
       true},
      {"INSERT INTO sessions (token, user_id, username, role, expires_at, idle_secs) "
       "VALUES ('t2', 'u1', 'jane', 'admin', 'y', 60)",
       false},
      {"INSERT INTO roles (id, name, permissions) VALUES ('r1', 'Hygienist', '[]')", true},
      {"INSERT INTO roles (id, name, permissions) VALUES ('r2', 'HYGIENIST', '[]')", false},
      {"INSERT INTO roles (id, permissions) VALUES ('r3', '[]')", true},
      {"INSERT INTO external_links (id, system, instance, external_id, patient_id, label) "
       "VALUES ('e1', 'nexus', 'site', '42', 'p1', NULL)",
       true},
      {"INSERT INTO external_links (id, system, instance, external_id, patient_id) "
       "VALUES ('e2', '', 'site', '43', 'p1')",
       false},
      {"INSERT INTO external_links (id, system, instance, external_id, patient_id, label) "
       "VALUES ('e3', 'nexus', 'site', '44', 'p1', '12345678901234567890123456789012345678901')",
       false},
      {"INSERT INTO external_links (id, system, instance, external_id, patient_id) "
       "VALUES ('e4', 'nexus', 'site', '42', 'p1')",
       false},
      {"INSERT INTO jobs (id, kind, state, payload, created_at) VALUES ('j1', 'import_file', "
       "'queued', '{}', 'x')",
       true},
      {"INSERT INTO jobs (id, kind, state, payload, created_at) VALUES ('j2', 'send_mail', "
       "'queued', '{}', 'x')",
       false},
      {"INSERT INTO jobs (id, kind, state, payload, created_at, outcome) "
       "VALUES ('j3', 'import_file', 'done', '{}', 'x', 'skipped')",
       false},
      {"INSERT INTO document_templates (id, name, output_format, created_at, updated_at) "
       "VALUES ('t1', 'Letter', 'odt', 'x', 'x')",
       true},
      {"INSERT INTO document_templates (id, name, created_at, updated_at) VALUES ('t2', 'LETTER', "
       "'x', 'x')",
       false},
      {"INSERT INTO relation_types (id) VALUES ('rt1')", false},
      {"INSERT INTO relation_types (id, forward_label, reverse_label) VALUES ('rt2', 'coach', "
       "'trainee')",
       true},
      {"INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) "
       "VALUES ('n1', 'x', NULL, 'n1', 'billing')",
       false},
      {"INSERT INTO access_groups (id, name) VALUES ('g1', 'North')", true},
      {"INSERT INTO access_groups (id, name) VALUES ('g2', 'NORTH')", false},
      {"INSERT INTO tag_stats_state (id, valid, tree_dirty, patients_total) VALUES (2, 1, 0, 0)",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!db.try_exec(c.sql).has_value(), c.accepted) << c.sql;
  }
}

TEST_F(MigratedSchema, RootCategoriesMayOnlyBeRenamedOrReordered) {
  const std::string root(kRootDiagnostic);
  struct Case {
    std::string sql;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"UPDATE taxonomy_nodes SET name = 'Findings', display_order = 5 WHERE id = '" + root + "'",
       std::nullopt},
      {"UPDATE taxonomy_nodes SET parent_id = '" + std::string(kRootTreatment) + "' WHERE id = '" +
           root + "'",
       "Cannot move, re-scope, or un-protect a root category"},
      {"UPDATE taxonomy_nodes SET scope = 'document' WHERE id = '" + root + "'",
       "Cannot move, re-scope, or un-protect a root category"},
      {"UPDATE taxonomy_nodes SET root = 'elsewhere' WHERE id = '" + root + "'",
       "Cannot move, re-scope, or un-protect a root category"},
      {"UPDATE taxonomy_nodes SET is_system = 0 WHERE id = '" + root + "'",
       "Cannot move, re-scope, or un-protect a root category"},
      {"DELETE FROM taxonomy_nodes WHERE id = '" + root + "'", "Cannot delete a root category"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.try_exec(c.sql), c.error) << c.sql;
  }
  EXPECT_EQ(
      db.one("SELECT name || '|' || IFNULL(parent_id, 'NULL') || '|' || scope || '|' || is_system "
             "FROM taxonomy_nodes WHERE id = '" +
             root + "'"),
      "Findings|NULL|patient|1");

  // A root the clinic made itself is not protected.
  db.exec(
      "INSERT INTO taxonomy_nodes (id, name, root, scope) VALUES ('lib', 'Library', 'lib', "
      "'library')");
  EXPECT_EQ(db.try_exec("DELETE FROM taxonomy_nodes WHERE id = 'lib'"), std::nullopt);
}

TEST_F(MigratedSchema, AssociatedTagCannotStandAloneOnAPatient) {
  db.exec(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES ('p1', 'Doe', "
      "'Jane', 'x')");
  db.exec(
      "INSERT INTO tags (id, name, tag_type, role) VALUES ('t1', 'mild', 'patient', 'associated'), "
      "('t2', 'vip', 'patient', 'independent')");
  EXPECT_EQ(db.try_exec("INSERT INTO patient_tags (patient_id, tag_id) VALUES ('p1', 't1')"),
            "An associated tag cannot be a standalone patient tag");
  EXPECT_EQ(db.try_exec("INSERT INTO patient_tags (patient_id, tag_id) VALUES ('p1', 't2')"),
            std::nullopt);
}

TEST_F(MigratedSchema, NameKeyIsClearedWhenANameChangesWithoutIt) {
  db.exec(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth, name_key) "
      "VALUES ('p1', 'Doe', 'Jane', '1990-01-01', 'doe jane')");
  struct Case {
    const char* update;
    const char* key_after;
  };
  const std::vector<Case> cases = {
      {"UPDATE patients SET phone = '123'", "doe jane"},
      {"UPDATE patients SET first_name = 'Jane'", "doe jane"},
      {"UPDATE patients SET first_name = 'Janet'", "NULL"},
      {"UPDATE patients SET last_name = 'Roe', name_key = 'roe janet'", "roe janet"},
      {"UPDATE patients SET last_name = 'Poe'", "NULL"},
      {"UPDATE patients SET first_name = 'Ann', name_key = 'poe ann'", "poe ann"},
      // Same names, key written anew: the key stays whatever the writer set.
      {"UPDATE patients SET first_name = 'Ann', name_key = 'poe ann'", "poe ann"},
  };
  for (const auto& c : cases) {
    db.exec(c.update);
    EXPECT_EQ(db.one("SELECT IFNULL(name_key, 'NULL') FROM patients"), c.key_after) << c.update;
  }
}

// ------------------------------------------------------------------ stored tag counts

class MigratedTagCounts : public MigratedSchema {
 protected:
  void SetUp() override {
    MigratedSchema::SetUp();
    const std::string docs(kRootDocuments);
    db.exec(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES "
        "('P', 'Doe', 'Jane', 'x'), ('Q', 'Roe', 'John', 'x')");
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"D1", "P"}, {"D2", "P"}, {"E1", "Q"}};
    for (const auto& [id, patient] : documents) {
      db.exec(
          std::string("INSERT INTO documents (id, patient_id, original_filename, stored_filename, "
                      "file_type, mime_type, file_size, document_date, import_date, created_at, "
                      "updated_at) VALUES ('") +
          id + "', '" + patient + "', 'a.jpg', 's', 'jpg', 'image/jpeg', 1, 'd', 'd', 't', 't')");
    }
    // Documents (root) > A > B, and Documents > C.
    db.exec(
        "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES "
        "('A', 'a', '" +
        docs + "', '" + docs +
        "', 'document'), "
        "('B', 'b', 'A', '" +
        docs +
        "', 'document'), "
        "('C', 'c', '" +
        docs + "', '" + docs + "', 'document')");
  }

  // Node totals as "node:documents/patients", roots written as "root".
  std::string totals() {
    return join(
        db.rows("SELECT CASE WHEN node_id = '" + std::string(kRootDocuments) +
                "' THEN 'root' ELSE node_id END || ':' || document_count || '/' || patient_count "
                "FROM tag_node_totals ORDER BY node_id = '" +
                std::string(kRootDocuments) + "', node_id"));
  }
  std::string state() {
    return db.one(
        "SELECT valid || '/' || tree_dirty || '/' || patients_total FROM tag_stats_state");
  }
};

TEST_F(MigratedTagCounts, FollowEveryTagDocumentAndPatientWrite) {
  struct Step {
    const char* sql;
    const char* totals;
    const char* state;
  };
  const std::vector<Step> steps = {
      {"SELECT 1", "", "1/0/2"},
      {"INSERT INTO document_taxonomy VALUES ('D1', 'B')", "A:1/1,B:1/1,root:1/1", "1/0/2"},
      // A second tag under the same ancestors counts the document nowhere twice.
      {"INSERT INTO document_taxonomy VALUES ('D1', 'A')", "A:1/1,B:1/1,root:1/1", "1/0/2"},
      {"INSERT INTO document_taxonomy VALUES ('D2', 'C'), ('E1', 'C')",
       "A:1/1,B:1/1,C:2/2,root:3/2", "1/0/2"},
      // A stays covered by the remaining tag on A itself.
      {"DELETE FROM document_taxonomy WHERE document_id = 'D1' AND node_id = 'B'",
       "A:1/1,C:2/2,root:3/2", "1/0/2"},
      // Deleting a document removes its tags first and counts it down.
      {"DELETE FROM documents WHERE id = 'D1'", "C:2/2,root:2/2", "1/0/2"},
      // The patient's whole contribution goes in one step.
      {"DELETE FROM patients WHERE id = 'P'", "C:1/1,root:1/1", "1/0/1"},
      {"INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES ('R', 'x', 'y', "
       "'z')",
       "C:1/1,root:1/1", "1/0/2"},
      // Re-parenting leaves the counts alone but marks the tree stale.
      {"UPDATE taxonomy_nodes SET parent_id = 'C' WHERE id = 'A'", "C:1/1,root:1/1", "1/1/2"},
      {"UPDATE taxonomy_nodes SET name = 'renamed' WHERE id = 'B'", "C:1/1,root:1/1", "1/1/2"},
      // Nobody updates a tag row in place: such an update switches the counts off.
      {"UPDATE document_taxonomy SET node_id = 'C' WHERE document_id = 'E1'", "C:1/1,root:1/1",
       "0/1/2"},
  };
  for (const auto& step : steps) {
    db.exec(step.sql);
    EXPECT_EQ(totals(), step.totals) << step.sql;
    EXPECT_EQ(state(), step.state) << step.sql;
  }
}

TEST_F(MigratedTagCounts, AnomaliesSwitchTheCountsOffWithoutBlockingTheWrite) {
  struct Case {
    const char* sql;
  };
  const std::vector<Case> cases = {
      {"UPDATE documents SET patient_id = 'Q' WHERE id = 'D1'"},
      {"INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES ('ghost', 'x', 'y', "
       "'z'); "
       "PRAGMA foreign_keys = OFF; DELETE FROM patients WHERE id = 'ghost'; "
       "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
       "mime_type, "
       "file_size, document_date, import_date, created_at, updated_at) "
       "VALUES ('G1', 'ghost', 'a', 's', 'jpg', 'm', 1, 'd', 'd', 't', 't'); PRAGMA foreign_keys = "
       "ON; "
       "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES ('ghost', 'x', 'y', "
       "'z')"},
      {"PRAGMA foreign_keys = OFF; DELETE FROM patients WHERE id = 'P'; PRAGMA foreign_keys = ON"},
  };
  for (const auto& c : cases) {
    db.exec("UPDATE tag_stats_state SET valid = 1");
    EXPECT_EQ(db.try_exec(c.sql), std::nullopt) << c.sql;
    EXPECT_EQ(db.one("SELECT valid FROM tag_stats_state"), "0") << c.sql;
    db.exec("PRAGMA foreign_keys = ON");
  }
}

TEST_F(MigratedTagCounts, TreeDeeperThan32LevelsIsRefused) {
  // Level 1 .. 32 below the Documents root.
  std::string parent(kRootDocuments);
  for (int level = 1; level <= 32; ++level) {
    const auto id = "L" + std::to_string(level);
    db.exec("INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('" + id +
            "', '" + id + "', '" + parent + "', '" + std::string(kRootDocuments) +
            "', 'document')");
    parent = id;
  }
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM taxonomy_closure WHERE descendant_id = 'L32'"), "33");
  EXPECT_EQ(
      db.one("SELECT depth FROM taxonomy_closure WHERE descendant_id = 'L32' AND ancestor_id = '" +
             std::string(kRootDocuments) + "'"),
      "32");

  // Whatever the conflict clause, the insert fails and leaves nothing behind.
  for (const char* verb : {"INSERT", "INSERT OR IGNORE"}) {
    EXPECT_EQ(db.try_exec(std::string(verb) +
                          " INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES "
                          "('L33', 'L33', 'L32', '" +
                          std::string(kRootDocuments) + "', 'document')"),
              "tag tree deeper than 32 levels")
        << verb;
  }
  EXPECT_EQ(
      db.one("SELECT (SELECT COUNT(*) FROM taxonomy_nodes WHERE id = 'L33') + "
             "(SELECT COUNT(*) FROM taxonomy_closure WHERE 'L33' IN (ancestor_id, descendant_id))"),
      "0");
  EXPECT_EQ(state(), "1/0/2");

  // Deleting the branch takes its closure rows with it.
  db.exec("DELETE FROM taxonomy_nodes WHERE id = 'L1'");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM taxonomy_closure WHERE descendant_id LIKE 'L%' OR "
                   "ancestor_id LIKE 'L%'"),
            "0");
}

// ------------------------------------------------------------------ upgrading older databases

void insert_document(Db& db, const std::string& id, const std::string& patient,
                     const std::string& type) {
  db.exec(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, document_date, import_date, created_at, updated_at) VALUES ('" +
      id + "', '" + patient + "', 'f', 's', '" + type + "', 'm', 1, 'd', 'd', 't', 't')");
}

TEST(MigrationUpgrade, RebuildsKeepTheRowsOfExistingDatabases) {
  Db db;
  const std::string diag(kRootDiagnostic);
  const std::string docs(kRootDocuments);

  migrate(db, 1, 5);
  db.exec(
      "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES "
      "('P1', 'Doe', 'Jane', 'x'), ('P2', 'Roe', 'John', 'x')");
  insert_document(db, "D1", "P1", "jpg");
  insert_document(db, "D2", "P1", "jpg");
  insert_document(db, "ORPHAN", "deleted-patient", "jpg");
  db.exec("INSERT INTO tags (id, name, tag_type) VALUES ('vip', 'vip', 'patient')");
  db.exec(
      "INSERT INTO document_tags VALUES ('D1', 'a0000000-0000-0000-0000-000000000001'), "
      "('ORPHAN', 'a0000000-0000-0000-0000-000000000001')");
  db.exec("INSERT INTO patient_tags VALUES ('P2', 'vip')");

  migrate(db, 6, 6);  // tags rebuilt
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM document_tags"), "2");
  EXPECT_EQ(db.rows("SELECT patient_id FROM patient_tags"), std::vector<std::string>{"P2"});

  migrate(db, 7, 20);
  db.exec(
      "INSERT INTO taxonomy_nodes (id, name, parent_id, root) VALUES "
      "('N1', 'n1', '" +
      diag + "', 'diagnostic'), ('N2', 'n2', '" + docs +
      "', 'document'), "
      "('N3', 'n3', 'N1', 'diagnostic')");
  db.exec("INSERT INTO patient_taxonomy VALUES ('P1', 'N1')");
  db.exec("INSERT INTO document_taxonomy VALUES ('D1', 'N2'), ('ORPHAN', 'N2')");
  db.exec("INSERT INTO patient_taxonomy_teeth VALUES ('P1', 'N1', 11)");

  db.exec(
      "INSERT INTO mcp_audit_log (id, timestamp, tool_name, permission_gate, result, created_at) "
      "VALUES ('call1', 't', 'search_patients', 'patients:read', 'success', 't')");

  migrate(db, 21, 22);
  db.exec("INSERT INTO audit_log (id, action, entity_type) VALUES ('zz-legacy', 'login', 'user')");
  db.exec(
      "INSERT INTO users (id, username, password_hash, role) VALUES ('U1', 'viewer', 'h', "
      "'remote_viewer')");
  db.exec(
      "INSERT INTO sessions (token, user_id, username, role, expires_at) "
      "VALUES ('T1', 'U1', 'viewer', 'remote_viewer', '9999-12-31T23:59:59.999Z')");

  migrate(db, 23, 46);
  // 26 dropped the document of a deleted patient with its tags, and kept the others.
  EXPECT_EQ(db.rows("SELECT id FROM documents ORDER BY id"),
            (std::vector<std::string>{"D1", "D2"}));
  EXPECT_EQ(db.rows("SELECT document_id || '|' || node_id FROM document_taxonomy"),
            std::vector<std::string>{"D1|N2"});
  EXPECT_EQ(db.rows("SELECT document_id FROM document_tags"), std::vector<std::string>{"D1"});
  // 28 mapped the old root names to the root ids and derived the scope.
  EXPECT_EQ(db.rows("SELECT id || '|' || root || '|' || scope FROM taxonomy_nodes WHERE id LIKE "
                    "'N%' ORDER BY id"),
            (std::vector<std::string>{"N1|" + diag + "|patient", "N2|" + docs + "|document",
                                      "N3|" + diag + "|patient"}));
  // 30 removed the patient tags and their assignments.
  EXPECT_EQ(db.one("SELECT (SELECT COUNT(*) FROM tags WHERE tag_type = 'patient') + "
                   "(SELECT COUNT(*) FROM patient_tags)"),
            "0");
  // 37 started the activity clock of the existing session at its creation.
  EXPECT_EQ(db.one("SELECT last_activity = created_at FROM sessions"), "1");

  // Chained audit rows whose ids sort against their order of writing.
  db.exec(
      "INSERT INTO audit_log (id, action, entity_type, prev_mac, mac) VALUES "
      "('mm-first', 'create', 'patient', NULL, 'mac1'), ('aa-second', 'read', 'patient', 'mac1', "
      "'mac2')");

  db.exec("INSERT INTO time_categories (id, name) VALUES ('TC', 'visits')");
  db.exec("INSERT INTO time_category_nodes VALUES ('TC', 'N2')");
  db.exec("INSERT INTO document_time_tags VALUES ('D1', 'TC', 1)");
  db.exec("INSERT INTO import_scenarios (id, name) VALUES ('S', 'standard')");
  db.exec("INSERT INTO scenario_positions (id, scenario_id, position_order) VALUES ('SP', 'S', 1)");
  db.exec("INSERT INTO scenario_position_tags VALUES ('SP', 'N2')");
  db.exec("INSERT INTO document_milestone_override VALUES ('P1', 'N2', 'initial', 'D1')");
  db.exec(
      "INSERT INTO library_documents (id, title, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, content_hash, created_at, updated_at) VALUES "
      "('L1', 'Leaflet', 'a.pdf', 's', 'pdf', 'application/pdf', 1, 'h1', 't', 't')");

  migrate(db, 47, 62);  // taxonomy_nodes and users rebuilt again
  const std::vector<std::pair<const char*, const char*>> kept = {
      {"patient_taxonomy", "1"},       {"document_taxonomy", "1"},
      {"patient_taxonomy_teeth", "1"}, {"time_category_nodes", "1"},
      {"scenario_position_tags", "1"}, {"document_milestone_override", "1"},
      {"document_time_tags", "1"},     {"sessions", "1"},
  };
  for (const auto& [table, count] : kept) {
    EXPECT_EQ(db.one(std::string("SELECT COUNT(*) FROM ") + table), count) << table;
  }
  EXPECT_EQ(db.one("SELECT role FROM users"), "remote_viewer");
  EXPECT_EQ(db.one("SELECT thumb_pipeline FROM documents WHERE id = 'D1'"), "0");
  EXPECT_EQ(db.one("SELECT thumb_pipeline FROM library_documents"), "0");

  // 63 extends only the roles that lack a key, and only those get a new updated_at.
  db.exec(R"(INSERT INTO roles (id, name, permissions, updated_at) VALUES
             ('R1', 'Has it', '["view_all_patients","use_ai"]', '2000-01-01T00:00:00.000Z'),
             ('R2', 'Lacks it', '["use_ai","search_view","use_ai"]', '2000-01-01T00:00:00.000Z'))");
  migrate(db, 63, 65);
  EXPECT_EQ(
      db.rows("SELECT id || '|' || permissions || '|' || (updated_at = '2000-01-01T00:00:00.000Z') "
              "FROM roles WHERE id IN ('R1', 'R2') ORDER BY id"),
      (std::vector<std::string>{R"(R1|["view_all_patients","use_ai"]|1)",
                                R"(R2|["search_view","use_ai","view_all_patients"]|0)"}));

  insert_document(db, "PDF", "P1", "PDF");
  insert_document(db, "JPG", "P1", "JPG");
  insert_document(db, "WEBP", "P1", "webp");
  migrate(db, 66, 66);
  EXPECT_EQ(db.rows("SELECT id || ':' || preview_state FROM documents ORDER BY id"),
            (std::vector<std::string>{"D1:0", "D2:0", "JPG:0", "PDF:2", "WEBP:0"}));
  EXPECT_EQ(db.one("SELECT preview_state FROM library_documents"), "2");

  migrate(db, 67, kLatestVersion);
  // Existing document tags: the counts start switched off and wait for a full recount.
  EXPECT_EQ(
      db.one("SELECT valid || '/' || tree_dirty || '/' || IFNULL(fill_after, 'NULL') || '/' || "
             "patients_total FROM tag_stats_state"),
      "0/0/NULL/2");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM tag_node_totals"), "0");
  EXPECT_EQ(
      db.rows("SELECT ancestor_id || ':' || depth FROM taxonomy_closure WHERE descendant_id = 'N3' "
              "ORDER BY depth"),
      (std::vector<std::string>{"N3:0", "N1:1", diag + ":2"}));
  // Nine later rebuilds of audit_log kept the rows, their order and their MACs.
  EXPECT_EQ(db.rows("SELECT id || '|' || IFNULL(prev_mac, 'NULL') || '|' || IFNULL(mac, 'NULL') "
                    "FROM audit_log ORDER BY rowid"),
            (std::vector<std::string>{"zz-legacy|NULL|NULL", "mm-first|NULL|mac1",
                                      "aa-second|mac1|mac2"}));
  EXPECT_EQ(
      db.one("SELECT id || '|' || tool_name || '|' || IFNULL(mac, 'NULL') FROM mcp_audit_log"),
      "call1|search_patients|NULL");
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(db.rows("PRAGMA foreign_key_check").empty());
}

TEST(MigrationUpgrade, TagCountsOfAnIncompleteTreeStartDirty) {
  struct Case {
    const char* what;
    int chain_length;     // nodes below the Documents root, each the parent of the next
    bool cycle;           // two extra nodes that name each other as parent
    const char* state;    // valid/tree_dirty after the tag stats migration
    const char* deepest;  // closure rows of the deepest chain node
  };
  const std::vector<Case> cases = {
      {"complete tree", 3, false, "1/0", "4"}, {"32 levels", 32, false, "1/0", "33"},
      {"33 levels", 33, false, "0/1", "33"},   {"40 levels", 40, false, "0/1", "33"},
      {"stored cycle", 1, true, "0/1", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db db;
    migrate(db, 1, 66);
    const std::string docs(kRootDocuments);
    std::string parent = docs;
    for (int level = 1; level <= c.chain_length; ++level) {
      const auto id = "L" + std::to_string(level);
      db.exec("INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ('" + id +
              "', '" + id + "', '" + parent + "', '" + docs + "', 'document')");
      parent = id;
    }
    if (c.cycle) {
      db.exec("PRAGMA foreign_keys = OFF");
      db.exec(
          "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES "
          "('X', 'x', 'Y', 'X', 'patient'), ('Y', 'y', 'X', 'X', 'patient')");
      db.exec("PRAGMA foreign_keys = ON");
    }
    migrate(db, 67, 67);
    EXPECT_EQ(db.one("SELECT valid || '/' || tree_dirty FROM tag_stats_state"), c.state);
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM taxonomy_closure WHERE descendant_id = 'L" +
                     std::to_string(c.chain_length) + "'"),
              c.deepest);
  }
}

}  // namespace
