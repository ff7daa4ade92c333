-- Wider audit coverage, plus the MAC columns of the hash chain. Existing rows keep
-- NULL MACs: they are the legacy rows that come before the first chained row.
-- SQLite cannot change a CHECK in place, so the table is rebuilt. Rows are copied in
-- rowid order, which is the order in which they were written.
CREATE TABLE audit_log_new (
    id          TEXT PRIMARY KEY NOT NULL,
    user_id     TEXT,
    username    TEXT,
    action      TEXT NOT NULL CHECK (action IN (
                    'create', 'import', 'update', 'delete', 'export', 'read',
                    'access_denied', 'login', 'logout', 'login_failed', 'login_locked',
                    'mfa_enrolled', 'mfa_disabled', 'mfa_failed', 'inspect_import',
                    'backup_export', 'backup_restore', 'bulk_export',
                    'backup_schedule_config')),
    entity_type TEXT NOT NULL CHECK (entity_type IN (
                    'document', 'patient', 'user', 'session', 'system', 'database')),
    entity_id   TEXT,
    patient_id  TEXT,
    details     TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    prev_mac    TEXT,
    mac         TEXT
);

INSERT INTO audit_log_new (id, user_id, username, action, entity_type, entity_id, patient_id, details, created_at)
SELECT id, user_id, username, action, entity_type, entity_id, patient_id, details, created_at
FROM audit_log
ORDER BY rowid;

DROP TABLE audit_log;
ALTER TABLE audit_log_new RENAME TO audit_log;

CREATE INDEX idx_audit_log_created ON audit_log(created_at);
CREATE INDEX idx_audit_log_user ON audit_log(user_id);
CREATE INDEX idx_audit_log_patient ON audit_log(patient_id);
CREATE INDEX idx_audit_log_action ON audit_log(action);

-- Pins the number of rows and the newest MAC, so that cutting off the newest rows
-- is detected. At most one row.
CREATE TABLE audit_chain_anchor (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    legacy_count  INTEGER NOT NULL,
    chained_count INTEGER NOT NULL,
    last_mac      TEXT NOT NULL,
    anchor_mac    TEXT NOT NULL
);
