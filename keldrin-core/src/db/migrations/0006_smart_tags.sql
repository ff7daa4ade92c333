-- Widening the tag_type CHECK needs a rebuild of tags. Dropping tags empties its
-- cascade children, so their rows are stashed first and put back afterwards.
CREATE TABLE _doc_tags_backup_006 AS SELECT * FROM document_tags;
CREATE TABLE _patient_tags_backup_006 AS SELECT * FROM patient_tags;

CREATE TABLE tags_new (
    id         TEXT PRIMARY KEY NOT NULL,
    name       TEXT NOT NULL UNIQUE,
    tag_type   TEXT NOT NULL DEFAULT 'document_type'
                   CHECK (tag_type IN ('document_type', 'patient', 'smart')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

INSERT INTO tags_new (id, name, tag_type, created_at)
SELECT id, name, tag_type, created_at FROM tags;

DROP TABLE tags;
ALTER TABLE tags_new RENAME TO tags;

CREATE INDEX idx_tags_tag_type ON tags(tag_type);

DELETE FROM document_tags;
INSERT INTO document_tags (document_id, tag_id)
SELECT document_id, tag_id FROM _doc_tags_backup_006;
DROP TABLE _doc_tags_backup_006;

DELETE FROM patient_tags;
INSERT INTO patient_tags (patient_id, tag_id)
SELECT patient_id, tag_id FROM _patient_tags_backup_006;
DROP TABLE _patient_tags_backup_006;

-- The two tags that the import keeps up to date by itself.
INSERT OR IGNORE INTO tags (id, name, tag_type) VALUES
    ('b0000000-0000-0000-0000-000000000001', 'initial documentation', 'smart'),
    ('b0000000-0000-0000-0000-000000000002', 'last appointment', 'smart');
