-- Documents gain a real foreign key to their patient, so that deleting a patient
-- takes the documents with it. Documents whose patient is already gone would
-- violate the new key; they are deleted first, and their tag and taxonomy rows go
-- with them by cascade.
DELETE FROM documents
WHERE NOT EXISTS (SELECT 1 FROM patients WHERE patients.id = documents.patient_id);

-- Dropping documents empties its cascade children: stash them.
CREATE TABLE _doc_tags_backup_026 AS SELECT * FROM document_tags;
CREATE TABLE _doc_taxonomy_backup_026 AS SELECT * FROM document_taxonomy;

CREATE TABLE documents_new (
    id                 TEXT PRIMARY KEY NOT NULL,
    patient_id         TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    original_filename  TEXT NOT NULL,
    stored_filename    TEXT NOT NULL,
    file_type          TEXT NOT NULL,
    mime_type          TEXT NOT NULL,
    file_size          INTEGER NOT NULL,
    document_date      TEXT NOT NULL,
    import_date        TEXT NOT NULL,
    notes              TEXT,
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL,
    thumbnail_filename TEXT,
    tagging_version    INTEGER NOT NULL DEFAULT 0
);

INSERT INTO documents_new (id, patient_id, original_filename, stored_filename, file_type,
                           mime_type, file_size, document_date, import_date, notes,
                           created_at, updated_at, thumbnail_filename, tagging_version)
SELECT id, patient_id, original_filename, stored_filename, file_type,
       mime_type, file_size, document_date, import_date, notes,
       created_at, updated_at, thumbnail_filename, tagging_version
FROM documents;

DROP TABLE documents;
ALTER TABLE documents_new RENAME TO documents;

CREATE INDEX idx_documents_patient_id ON documents(patient_id);
CREATE INDEX idx_documents_import_date ON documents(import_date);
CREATE INDEX idx_documents_document_date ON documents(document_date);

DELETE FROM document_tags;
INSERT INTO document_tags (document_id, tag_id)
SELECT document_id, tag_id FROM _doc_tags_backup_026;
DROP TABLE _doc_tags_backup_026;

DELETE FROM document_taxonomy;
INSERT INTO document_taxonomy (document_id, node_id)
SELECT document_id, node_id FROM _doc_taxonomy_backup_026;
DROP TABLE _doc_taxonomy_backup_026;
