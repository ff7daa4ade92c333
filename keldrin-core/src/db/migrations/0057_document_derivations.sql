-- Which document a derived document was made from. A deleted source leaves the
-- link with NULL, which tells "source deleted" apart from "never linked". origin
-- has no CHECK so that a new producer needs no schema change.
CREATE TABLE document_derivations (
    document_id        TEXT PRIMARY KEY NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    source_document_id TEXT REFERENCES documents(id) ON DELETE SET NULL,
    patient_id         TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    origin             TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CHECK (source_document_id IS NULL OR source_document_id <> document_id)
);

CREATE INDEX idx_document_derivations_source ON document_derivations(source_document_id);
CREATE INDEX idx_document_derivations_patient ON document_derivations(patient_id);
