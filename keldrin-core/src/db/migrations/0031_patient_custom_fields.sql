-- Clinic-defined extra fields. A definition that still has values cannot be
-- deleted: field_id carries no delete action on purpose.
CREATE TABLE custom_field_definitions (
    id            TEXT PRIMARY KEY NOT NULL,
    label         TEXT NOT NULL,
    field_type    TEXT NOT NULL DEFAULT 'text'
                      CHECK (field_type IN ('text', 'number', 'date', 'select')),
    scope         TEXT NOT NULL DEFAULT 'patient' CHECK (scope IN ('patient', 'document')),
    options       TEXT,
    display_order INTEGER NOT NULL DEFAULT 0,
    is_system     INTEGER NOT NULL DEFAULT 0,
    version       INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE UNIQUE INDEX idx_custom_field_defs_label
    ON custom_field_definitions(scope, LOWER(label));

CREATE TABLE custom_field_values (
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    field_id   TEXT NOT NULL REFERENCES custom_field_definitions(id),
    value      TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (patient_id, field_id)
);

CREATE INDEX idx_custom_field_values_lookup ON custom_field_values(field_id, value);

-- Guards a patient's values as one set.
ALTER TABLE patients ADD COLUMN custom_fields_version INTEGER NOT NULL DEFAULT 0;
