-- The bridge to the cephalometric analysis program. An external patient record
-- belongs to at most one vault patient: sharing one would merge two people's
-- radiographs into one analysis.
CREATE TABLE cephalo_links (
    patient_id         TEXT PRIMARY KEY NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    cephalo_patient_id INTEGER NOT NULL UNIQUE,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE cephalo_pushed_images (
    document_id      TEXT PRIMARY KEY NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    patient_id       TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    cephalo_image_id INTEGER NOT NULL,
    pushed_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_cephalo_pushed_images_patient ON cephalo_pushed_images(patient_id);

-- Ledger of exported files already imported, so a repeated pull imports each file
-- once. Unique per patient, so that one patient's ledger never hides another's.
CREATE TABLE cephalo_imported_exports (
    id          TEXT PRIMARY KEY NOT NULL,
    patient_id  TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    file_name   TEXT NOT NULL,
    sha256      TEXT NOT NULL,
    document_id TEXT REFERENCES documents(id) ON DELETE SET NULL,
    imported_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (patient_id, sha256)
);

CREATE INDEX idx_cephalo_imported_exports_patient ON cephalo_imported_exports(patient_id);
