-- Links from a record of an outside web application to a vault patient. An
-- outside record links to at most one patient; a patient may hold several links.
CREATE TABLE external_links (
    id          TEXT PRIMARY KEY NOT NULL,
    system      TEXT NOT NULL CHECK (length(system) BETWEEN 1 AND 32),
    instance    TEXT NOT NULL CHECK (length(instance) BETWEEN 1 AND 100),
    external_id TEXT NOT NULL CHECK (length(external_id) BETWEEN 1 AND 128),
    patient_id  TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    label       TEXT CHECK (label IS NULL OR length(label) BETWEEN 1 AND 40),
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    UNIQUE (system, instance, external_id)
);

CREATE INDEX idx_external_links_patient ON external_links(patient_id);
