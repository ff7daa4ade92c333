-- Flat labels for documents and patients.
CREATE TABLE tags (
    id         TEXT PRIMARY KEY NOT NULL,
    name       TEXT NOT NULL UNIQUE,
    tag_type   TEXT NOT NULL DEFAULT 'document_type'
                   CHECK (tag_type IN ('document_type', 'patient')),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_tags_tag_type ON tags(tag_type);

CREATE TABLE document_tags (
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    tag_id      TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (document_id, tag_id)
);

CREATE INDEX idx_document_tags_document_id ON document_tags(document_id);
CREATE INDEX idx_document_tags_tag_id ON document_tags(tag_id);

-- Fixed ids so every installation shares them; OR IGNORE so a tag that a user
-- already created under the same name is left alone.
INSERT OR IGNORE INTO tags (id, name, tag_type) VALUES
    ('a0000000-0000-0000-0000-000000000001', 'intra-oral', 'document_type'),
    ('a0000000-0000-0000-0000-000000000002', 'extra-oral', 'document_type'),
    ('a0000000-0000-0000-0000-000000000003', 'panoramic', 'document_type'),
    ('a0000000-0000-0000-0000-000000000004', 'scan', 'document_type');
