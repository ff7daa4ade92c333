-- Filtered audit pages walk (filter column, created_at, id). The single-column
-- audit indexes stay: they serve the count of a first page and single lookups.
CREATE INDEX IF NOT EXISTS idx_audit_log_action_created_id ON audit_log(action, created_at, id);
CREATE INDEX IF NOT EXISTS idx_audit_log_user_created_id ON audit_log(user_id, created_at, id);
CREATE INDEX IF NOT EXISTS idx_audit_log_patient_created_id
    ON audit_log(patient_id, created_at, id);

-- The job list also shows the owner's jobs finished within the last day.
CREATE INDEX IF NOT EXISTS idx_jobs_owner_finished ON jobs(owner_user_id, finished_at);
