-- The database is never analysed, so the planner picks indexes without statistics
-- and would keep choosing the one-column import-date index beside its wider
-- replacement. Drop it.
CREATE INDEX IF NOT EXISTS idx_documents_import_patient ON documents(import_date, patient_id);
DROP INDEX IF EXISTS idx_documents_import_date;
