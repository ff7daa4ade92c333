-- Relations between patients (siblings, parents, guarantors, ...). A type created
-- by a user always has both labels; a built-in one may have none and is shown
-- with a translated label.
CREATE TABLE relation_types (
    id                 TEXT PRIMARY KEY NOT NULL,
    builtin_key        TEXT UNIQUE,
    forward_label      TEXT,
    reverse_label      TEXT,
    is_symmetric       INTEGER NOT NULL DEFAULT 0,
    is_active          INTEGER NOT NULL DEFAULT 1,
    display_order      INTEGER NOT NULL DEFAULT 0,
    source_entity_type TEXT NOT NULL DEFAULT 'patient',
    target_entity_type TEXT NOT NULL DEFAULT 'patient',
    version            INTEGER NOT NULL DEFAULT 1,
    created_at         TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at         TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK (builtin_key IS NOT NULL OR (forward_label IS NOT NULL AND reverse_label IS NOT NULL))
);

INSERT OR IGNORE INTO relation_types (id, builtin_key, is_symmetric, display_order) VALUES
    ('0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a40', 'sibling', 1, 0),
    ('0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a41', 'parent', 0, 1),
    ('0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a42', 'spouse', 1, 2),
    ('0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a43', 'referred', 0, 3),
    ('0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a44', 'guarantor', 0, 4);

-- A type in use cannot be deleted (RESTRICT); a relation goes with either patient.
CREATE TABLE patient_relations (
    id                TEXT PRIMARY KEY NOT NULL,
    relation_type_id  TEXT NOT NULL REFERENCES relation_types(id) ON DELETE RESTRICT,
    source_patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    target_patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    created_at        TEXT NOT NULL DEFAULT (datetime('now')),
    CHECK (source_patient_id <> target_patient_id),
    UNIQUE (relation_type_id, source_patient_id, target_patient_id)
);

CREATE INDEX idx_patient_relations_source ON patient_relations(source_patient_id);
CREATE INDEX idx_patient_relations_target ON patient_relations(target_patient_id);

-- Relation and relation-type changes become audit actions.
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
                    'relation_create', 'relation_delete')),
    entity_type TEXT NOT NULL CHECK (entity_type IN (
                    'document', 'patient', 'user', 'session', 'system', 'database',
                    'template', 'library_document', 'relation_type', 'patient_relation')),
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
