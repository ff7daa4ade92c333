-- Kept for databases and tools that looked for a version table of their own; the
-- migration bookkeeping table is the real record and nothing reads this one.
CREATE TABLE schema_version (
    version     INTEGER PRIMARY KEY NOT NULL,
    description TEXT,
    applied_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

INSERT OR IGNORE INTO schema_version (version, description)
VALUES (12, 'Schema version tracking');
