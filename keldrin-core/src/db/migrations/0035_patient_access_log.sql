-- Recently opened patient files, a navigation aid outside the audit chain.
-- user_id has no foreign key: entries outlive the account that made them.
CREATE TABLE patient_access_log (
    id          TEXT PRIMARY KEY NOT NULL,
    patient_id  TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    user_id     TEXT,
    accessed_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_patient_access_log_user_time ON patient_access_log(user_id, accessed_at);
CREATE INDEX idx_patient_access_log_accessed_at ON patient_access_log(accessed_at);
CREATE INDEX idx_patient_access_log_patient ON patient_access_log(patient_id);
