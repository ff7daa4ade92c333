-- The folded name ("last first", lower-cased, accents removed) that the name
-- order walks. NULL until a writer or the start-up pass fills it.
ALTER TABLE patients ADD COLUMN name_key TEXT;

-- A writer that changes a name without knowing the key must not leave a stale
-- key behind: the key is cleared unless the same update set it.
CREATE TRIGGER patients_name_key_reset
AFTER UPDATE OF last_name, first_name ON patients
FOR EACH ROW
WHEN NEW.name_key IS OLD.name_key
 AND (NEW.last_name IS NOT OLD.last_name OR NEW.first_name IS NOT OLD.first_name)
BEGIN
    UPDATE patients SET name_key = NULL WHERE id = NEW.id;
END;

-- Keyset paging: each list order walks an index whose columns match its sort
-- columns, ending in id so that every position is unique.
CREATE INDEX idx_patients_name_key ON patients(name_key, id);
CREATE INDEX idx_patients_first_last_id
    ON patients(first_name COLLATE NOCASE, last_name COLLATE NOCASE, id);
CREATE INDEX idx_patients_created_at ON patients(created_at, id);
CREATE INDEX idx_patients_updated_at_id ON patients(updated_at, id);
CREATE INDEX idx_patients_dob_id ON patients(date_of_birth, id);
CREATE INDEX idx_documents_patient_date
    ON documents(patient_id, document_date DESC, created_at DESC, id);
CREATE INDEX idx_audit_log_created_id ON audit_log(created_at, id);
CREATE INDEX idx_library_documents_title_nocase
    ON library_documents(title COLLATE NOCASE, created_at DESC, id);
