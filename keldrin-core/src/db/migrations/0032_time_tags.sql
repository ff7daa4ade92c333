-- Time categories number a patient's documents by visit (documents of one day
-- share a number) within the taxonomy nodes that a category covers.
CREATE TABLE time_categories (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL,
    display_order INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE UNIQUE INDEX idx_time_categories_name ON time_categories(LOWER(name));

CREATE TABLE time_category_nodes (
    category_id TEXT NOT NULL REFERENCES time_categories(id) ON DELETE CASCADE,
    node_id     TEXT NOT NULL REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    PRIMARY KEY (category_id, node_id)
);

CREATE INDEX idx_time_category_nodes_node ON time_category_nodes(node_id);

CREATE TABLE document_time_tags (
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    category_id TEXT NOT NULL REFERENCES time_categories(id) ON DELETE CASCADE,
    number      INTEGER NOT NULL CHECK (number >= 1),
    PRIMARY KEY (document_id, category_id)
);

CREATE INDEX idx_document_time_tags_cat ON document_time_tags(category_id);
