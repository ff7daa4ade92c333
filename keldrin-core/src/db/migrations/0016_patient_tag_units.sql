-- A unit groups several of a patient's tags that belong together (a finding with
-- its qualifiers), so that they can be shown and removed as one.
CREATE TABLE patient_tag_units (
    id         TEXT PRIMARY KEY NOT NULL,
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_patient_tag_units_patient ON patient_tag_units(patient_id);

CREATE TABLE patient_tag_unit_members (
    unit_id TEXT NOT NULL REFERENCES patient_tag_units(id) ON DELETE CASCADE,
    tag_id  TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (unit_id, tag_id)
);
