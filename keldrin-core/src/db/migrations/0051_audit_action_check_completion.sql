-- Key, recovery-kit, data-folder and document-generation events become audit actions.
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
                    'secure_delete_export', 'data_dir_move', 'generate')),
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
