-- Named groups of a patient's 3D models. The application writes both times; a
-- save moves updated_at forward, which is the group's concurrency token.
CREATE TABLE model_groups (
    id           TEXT PRIMARY KEY NOT NULL,
    patient_id   TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    name         TEXT NOT NULL,
    members_json TEXT NOT NULL,
    created_at   TEXT NOT NULL,
    updated_at   TEXT NOT NULL
);

CREATE INDEX idx_model_groups_patient ON model_groups(patient_id);
