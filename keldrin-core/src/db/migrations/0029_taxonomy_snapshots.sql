-- Structure-only history of the taxonomy tree: payload is a JSON array of the
-- node rows at one moment. Snapshots accumulate; nothing deletes them.
CREATE TABLE taxonomy_snapshots (
    id         TEXT PRIMARY KEY NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    label      TEXT,
    created_by TEXT,
    node_count INTEGER NOT NULL,
    payload    TEXT NOT NULL
);

CREATE INDEX idx_taxonomy_snapshots_created ON taxonomy_snapshots(created_at);
