-- Background work that must survive a restart. kind and state are closed lists
-- that the job runner relies on.
CREATE TABLE jobs (
    id                 TEXT PRIMARY KEY NOT NULL,
    kind               TEXT NOT NULL CHECK (kind IN ('import_file', 'generate_thumbnail',
                                                     'generate_preview', 'verify_backup',
                                                     'reconcile_orphans')),
    state              TEXT NOT NULL CHECK (state IN ('queued', 'running', 'done', 'failed',
                                                      'cancelled')),
    payload            TEXT NOT NULL,
    progress_done      INTEGER NOT NULL DEFAULT 0,
    progress_total     INTEGER,
    attempts           INTEGER NOT NULL DEFAULT 0,
    max_attempts       INTEGER NOT NULL DEFAULT 5,
    last_error         TEXT,
    idempotency_key    TEXT UNIQUE,
    owner_user_id      TEXT,
    patient_id         TEXT REFERENCES patients(id) ON DELETE CASCADE,
    result_document_id TEXT REFERENCES documents(id) ON DELETE SET NULL,
    outcome            TEXT CHECK (outcome IS NULL OR outcome IN ('created', 'deduplicated')),
    created_at         TEXT NOT NULL,
    started_at         TEXT,
    finished_at        TEXT,
    run_after          TEXT,
    lease_until        TEXT,
    worker_id          TEXT
);

CREATE INDEX idx_jobs_state_created ON jobs(state, created_at);
CREATE INDEX idx_jobs_owner_state ON jobs(owner_user_id, state);
CREATE INDEX idx_jobs_patient ON jobs(patient_id);

-- SHA-256 of a document's bytes as received, for the duplicate check of an import,
-- which always looks within one patient. Rows imported before stay NULL.
ALTER TABLE documents ADD COLUMN content_sha256 TEXT;
CREATE INDEX idx_documents_patient_sha ON documents(patient_id, content_sha256);
