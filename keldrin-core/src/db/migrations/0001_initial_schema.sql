-- Patients are the root of almost every other record in the vault.
CREATE TABLE patients (
    id                     TEXT PRIMARY KEY NOT NULL,
    last_name              TEXT NOT NULL,
    first_name             TEXT NOT NULL,
    date_of_birth          TEXT NOT NULL,
    phone                  TEXT,
    email                  TEXT,
    address                TEXT,
    referring_practitioner TEXT,
    notes                  TEXT,
    gender                 TEXT,
    insurance_id           TEXT,
    created_at             TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at             TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_patients_last_name ON patients(last_name);
CREATE INDEX idx_patients_first_name ON patients(first_name);
CREATE INDEX idx_patients_date_of_birth ON patients(date_of_birth);
CREATE INDEX idx_patients_updated_at ON patients(updated_at);
