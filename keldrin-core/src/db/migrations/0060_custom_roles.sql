-- Roles become rows, so that a clinic can create its own. The built-in rows have
-- no name (the interface shows a translated label); NULL names never collide in
-- the unique index.
CREATE TABLE roles (
    id          TEXT PRIMARY KEY NOT NULL,
    name        TEXT,
    permissions TEXT NOT NULL,
    is_system   INTEGER NOT NULL DEFAULT 0 CHECK (is_system IN (0, 1)),
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE UNIQUE INDEX idx_roles_name ON roles(LOWER(name));

-- permissions: a JSON array of permission keys, sorted, without duplicates.
INSERT OR IGNORE INTO roles (id, name, permissions, is_system) VALUES
    ('front_office', NULL,
     '["create_patient","use_ai","view_patient_file","view_patient_list"]',
     0),
    ('dental_assistant', NULL,
     '["import_documents","manage_library","search_view","tag_documents","use_ai","view_patient_file","view_patient_list"]',
     0),
    ('dentist', NULL,
     '["archive_delete","comparison_view","create_patient","export_patient","import_documents","import_patient","manage_library","search_view","tag_documents","use_ai","view_patient_file","view_patient_list"]',
     0),
    ('admin', NULL,
     '["apply_update","archive_delete","comparison_view","create_patient","export_patient","import_documents","import_patient","manage_library","manage_settings","manage_users","search_view","tag_documents","use_ai","view_patient_file","view_patient_list"]',
     1),
    ('remote_viewer', NULL,
     '["comparison_view","search_view","view_patient_file","view_patient_list"]',
     1);

-- A created role has a UUID for an id, so users.role loses its CHECK. It gets no
-- foreign key either: deleting a role in use is refused by the application, which
-- keeps a partly copied database repairable instead of unopenable.
-- Dropping users empties sessions by cascade: stash them.
CREATE TABLE _sessions_backup_060 AS SELECT * FROM sessions;

CREATE TABLE users_new (
    id                    TEXT PRIMARY KEY NOT NULL,
    username              TEXT NOT NULL UNIQUE,
    password_hash         TEXT NOT NULL,
    role                  TEXT NOT NULL,
    created_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    failed_login_attempts INTEGER NOT NULL DEFAULT 0,
    locked_until          TEXT,
    mfa_secret            TEXT,
    mfa_enabled           INTEGER NOT NULL DEFAULT 0,
    mfa_last_step         INTEGER
);

INSERT INTO users_new (id, username, password_hash, role, created_at, updated_at,
                       failed_login_attempts, locked_until, mfa_secret, mfa_enabled,
                       mfa_last_step)
SELECT id, username, password_hash, role, created_at, updated_at,
       failed_login_attempts, locked_until, mfa_secret, mfa_enabled,
       mfa_last_step
FROM users;

DROP TABLE users;
ALTER TABLE users_new RENAME TO users;

CREATE UNIQUE INDEX idx_users_username ON users(username);

DELETE FROM sessions;
INSERT INTO sessions (token, user_id, username, role, created_at, expires_at, last_activity)
SELECT token, user_id, username, role, created_at, expires_at, last_activity
FROM _sessions_backup_060;
DROP TABLE _sessions_backup_060;

-- Role changes are audited against their own entity type.
-- SQLite cannot change a CHECK in place, so the table is rebuilt. Rows are copied in
-- rowid order with prev_mac and mac unchanged: the chain is verified in rowid order
-- and the anchor pins the row count and the newest MAC, so both stay valid.
CREATE TABLE audit_log_new (
    id          TEXT PRIMARY KEY NOT NULL,
    user_id     TEXT,
    username    TEXT,
    action      TEXT NOT NULL CHECK (action IN (
                    'create', 'import', 'update', 'delete', 'export', 'read',
                    'access_denied', 'login', 'logout', 'login_failed', 'login_locked',
                    'mfa_enrolled', 'mfa_disabled', 'mfa_failed', 'inspect_import',
                    'backup_export', 'backup_restore', 'bulk_export',
                    'backup_schedule_config', 'update_served', 'library_import',
                    'library_update', 'library_delete', 'library_link', 'library_unlink',
                    'relation_type_create', 'relation_type_update', 'relation_type_delete',
                    'relation_create', 'relation_delete', 'rotate_encryption_keys',
                    'enroll_recovery_kit', 'export_recovery_kit', 'backup_extract',
                    'secure_delete_export', 'data_dir_move', 'generate', 'tag_assign',
                    'taxonomy_assign', 'taxonomy_restore', 'tag_system_unlock',
                    'milestone_set', 'milestone_clear', 'custom_field_set', 'time_assign',
                    'key_ops_unlock')),
    entity_type TEXT NOT NULL CHECK (entity_type IN (
                    'document', 'patient', 'user', 'session', 'system', 'database',
                    'template', 'library_document', 'relation_type', 'patient_relation',
                    'tag', 'taxonomy_node', 'custom_field', 'scenario', 'time_category',
                    'role')),
    entity_id   TEXT,
    patient_id  TEXT,
    details     TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    prev_mac    TEXT,
    mac         TEXT
);

INSERT INTO audit_log_new (id, user_id, username, action, entity_type, entity_id, patient_id, details, created_at, prev_mac, mac)
SELECT id, user_id, username, action, entity_type, entity_id, patient_id, details, created_at, prev_mac, mac
FROM audit_log
ORDER BY rowid;

DROP TABLE audit_log;
ALTER TABLE audit_log_new RENAME TO audit_log;

CREATE INDEX idx_audit_log_created ON audit_log(created_at);
CREATE INDEX idx_audit_log_user ON audit_log(user_id);
CREATE INDEX idx_audit_log_patient ON audit_log(patient_id);
CREATE INDEX idx_audit_log_action ON audit_log(action);
