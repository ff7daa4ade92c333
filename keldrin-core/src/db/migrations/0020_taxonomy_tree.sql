-- The taxonomy replaces flat patient tags with trees of categories. A node's
-- subtree goes with it (self-reference with cascade); roots have no parent.
CREATE TABLE taxonomy_nodes (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL,
    parent_id     TEXT REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    root          TEXT NOT NULL CHECK (root IN ('diagnostic', 'treatment', 'document')),
    is_system     INTEGER NOT NULL DEFAULT 0 CHECK (is_system IN (0, 1)),
    fdi_enabled   INTEGER NOT NULL DEFAULT 0 CHECK (fdi_enabled IN (0, 1)),
    display_order INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX idx_taxonomy_nodes_parent ON taxonomy_nodes(parent_id);
CREATE INDEX idx_taxonomy_nodes_root ON taxonomy_nodes(root);
-- Siblings may not differ only in letter case; all roots share one bucket.
CREATE UNIQUE INDEX idx_taxonomy_nodes_sibling_name
    ON taxonomy_nodes(IFNULL(parent_id, '__root__'), LOWER(name));

CREATE TABLE patient_taxonomy (
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    node_id    TEXT NOT NULL REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    PRIMARY KEY (patient_id, node_id)
);

CREATE INDEX idx_patient_taxonomy_node ON patient_taxonomy(node_id);

CREATE TABLE document_taxonomy (
    document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
    node_id     TEXT NOT NULL REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    PRIMARY KEY (document_id, node_id)
);

CREATE INDEX idx_document_taxonomy_node ON document_taxonomy(node_id);

-- FDI tooth numbers recorded with a patient's tagging.
CREATE TABLE patient_taxonomy_teeth (
    patient_id TEXT NOT NULL REFERENCES patients(id) ON DELETE CASCADE,
    node_id    TEXT NOT NULL REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    fdi        INTEGER NOT NULL,
    PRIMARY KEY (patient_id, node_id, fdi)
);

-- The seeded roots hold the whole default tree; losing one would orphan every
-- assignment below it.
CREATE TRIGGER trg_block_delete_root_node
BEFORE DELETE ON taxonomy_nodes
FOR EACH ROW
WHEN OLD.is_system = 1
BEGIN
    SELECT RAISE(ABORT, 'Cannot delete a root category');
END;

CREATE TRIGGER trg_block_mutate_root_node
BEFORE UPDATE ON taxonomy_nodes
FOR EACH ROW
WHEN OLD.is_system = 1
 AND (NEW.name IS NOT OLD.name
      OR IFNULL(NEW.parent_id, '') <> IFNULL(OLD.parent_id, '')
      OR NEW.is_system IS NOT OLD.is_system
      OR NEW.root IS NOT OLD.root)
BEGIN
    SELECT RAISE(ABORT, 'Cannot rename, move, or alter a root category');
END;

INSERT OR IGNORE INTO taxonomy_nodes (id, name, parent_id, root, is_system, display_order) VALUES
    ('a0000000-0000-0000-0000-0000000000d1', 'Diagnostic', NULL, 'diagnostic', 1, 0),
    ('a0000000-0000-0000-0000-0000000000d2', 'Treatment', NULL, 'treatment', 1, 1),
    ('a0000000-0000-0000-0000-0000000000d3', 'Documents', NULL, 'document', 1, 2);
