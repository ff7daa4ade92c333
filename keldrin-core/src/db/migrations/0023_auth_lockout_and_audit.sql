-- Consecutive failed sign-ins lock an account for a while; NULL means not locked.
ALTER TABLE users ADD COLUMN failed_login_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN locked_until TEXT;

-- Sign-in failures, lockouts and two-factor events become audit actions.
-- SQLite cannot change a CHECK in place, so the table is rebuilt. Rows are copied in
-- rowid order, which is the order in which they were written.
CREATE TABLE audit_log_new (
    id          TEXT PRIMARY KEY NOT NULL,
    user_id     TEXT,
    username    TEXT,
    action      TEXT NOT NULL CHECK (action IN (
                    'import', 'update', 'delete', 'export', 'login', 'logout',
                    'login_failed', 'login_locked', 'mfa_enrolled', 'mfa_disabled',
                    'mfa_failed')),
    entity_type TEXT NOT NULL CHECK (entity_type IN (
                    'document', 'patient', 'user', 'session')),
    entity_id   TEXT,
    patient_id  TEXT,
    details     TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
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
