-- The practice library: documents that belong to no single patient. The unique
-- content hash makes the database itself store one content once, even when two
-- imports of the same file race.
CREATE TABLE library_documents (
    id                 TEXT PRIMARY KEY NOT NULL,
    title              TEXT NOT NULL,
    original_filename  TEXT NOT NULL,
    stored_filename    TEXT NOT NULL,
    file_type          TEXT NOT NULL,
    mime_type          TEXT NOT NULL,
    file_size          INTEGER NOT NULL,
    content_hash       TEXT NOT NULL,
    notes              TEXT,
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL,
    thumbnail_filename TEXT
);

CREATE UNIQUE INDEX idx_library_documents_hash ON library_documents(content_hash);
CREATE INDEX idx_library_documents_title ON library_documents(title);

CREATE TABLE library_document_patients (
    library_document_id TEXT NOT NULL REFERENCES library_documents(id) ON DELETE CASCADE,
    patient_id          TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    created_at          TEXT NOT NULL,
    PRIMARY KEY (library_document_id, patient_id)
);

CREATE INDEX idx_lib_doc_patients_patient ON library_document_patients(patient_id);
