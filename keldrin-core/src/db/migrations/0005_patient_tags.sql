CREATE TABLE patient_tags (
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    tag_id     TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (patient_id, tag_id)
);

CREATE INDEX idx_patient_tags_patient ON patient_tags(patient_id);
