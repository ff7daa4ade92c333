-- A pinned "initial" or "last" photo of a patient under a node. A row with a NULL
-- document_id says that no photo holds the role; no row means the automatic pick.
CREATE TABLE document_milestone_override (
    patient_id  TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    node_id     TEXT NOT NULL REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    role        TEXT NOT NULL CHECK (role IN ('initial', 'last')),
    document_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
    PRIMARY KEY (patient_id, node_id, role)
);

CREATE INDEX idx_milestone_override_patient ON document_milestone_override(patient_id);
