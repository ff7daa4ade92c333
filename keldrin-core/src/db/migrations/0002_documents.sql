-- One row per stored file of a patient. The reference to patients is only a plain
-- column for now; the foreign key with its cascade arrives with a later rebuild.
CREATE TABLE documents (
    id                TEXT PRIMARY KEY NOT NULL,
    patient_id        TEXT NOT NULL,
    original_filename TEXT NOT NULL,
    stored_filename   TEXT NOT NULL,
    file_type         TEXT NOT NULL,
    mime_type         TEXT NOT NULL,
    file_size         INTEGER NOT NULL,
    document_date     TEXT NOT NULL,
    import_date       TEXT NOT NULL,
    notes             TEXT,
    created_at        TEXT NOT NULL,
    updated_at        TEXT NOT NULL
);

CREATE INDEX idx_documents_patient_id ON documents(patient_id);
