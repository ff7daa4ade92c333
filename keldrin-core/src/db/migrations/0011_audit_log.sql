-- Append-only record of who did what to which record.
CREATE TABLE audit_log (
    id          TEXT PRIMARY KEY NOT NULL,
    user_id     TEXT,
    username    TEXT,
    action      TEXT NOT NULL CHECK (action IN (
                    'import', 'update', 'delete', 'export', 'login', 'logout')),
    entity_type TEXT NOT NULL CHECK (entity_type IN (
                    'document', 'patient', 'user', 'session')),
    entity_id   TEXT,
    patient_id  TEXT,
    details     TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_audit_log_created ON audit_log(created_at);
CREATE INDEX idx_audit_log_user ON audit_log(user_id);
CREATE INDEX idx_audit_log_patient ON audit_log(patient_id);
CREATE INDEX idx_audit_log_action ON audit_log(action);
