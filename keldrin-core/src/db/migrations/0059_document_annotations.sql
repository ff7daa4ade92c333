-- A document's drawing layer as one JSON text. updated_at doubles as the
-- compare-and-set token of a save.
CREATE TABLE document_annotations (
    document_id TEXT PRIMARY KEY NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    patient_id  TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    payload     TEXT NOT NULL,
    updated_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_document_annotations_patient ON document_annotations(patient_id);
