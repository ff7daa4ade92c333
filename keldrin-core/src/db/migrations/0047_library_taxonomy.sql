-- Library documents can be tagged with their own taxonomy trees.
ALTER TABLE library_documents ADD COLUMN tagging_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE library_documents ADD COLUMN extracted_text TEXT;

-- Admitting the library scope means rebuilding taxonomy_nodes. Dropping it
-- empties every cascade child, so all six are stashed first.
CREATE TABLE _patient_taxonomy_backup_047 AS SELECT * FROM patient_taxonomy;
CREATE TABLE _doc_taxonomy_backup_047 AS SELECT * FROM document_taxonomy;
CREATE TABLE _teeth_backup_047 AS SELECT * FROM patient_taxonomy_teeth;
CREATE TABLE _time_nodes_backup_047 AS SELECT * FROM time_category_nodes;
CREATE TABLE _scenario_tags_backup_047 AS SELECT * FROM scenario_position_tags;
CREATE TABLE _milestones_backup_047 AS SELECT * FROM document_milestone_override;

-- The self-reference names taxonomy_nodes_new: were it to name taxonomy_nodes, dropping
-- the old table would cascade into the copied rows. The rename below rewrites it.
CREATE TABLE taxonomy_nodes_new (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL,
    parent_id     TEXT REFERENCES taxonomy_nodes_new(id) ON DELETE CASCADE,
    root          TEXT NOT NULL,
    scope         TEXT NOT NULL CHECK (scope IN ('patient', 'document', 'library')),
    is_system     INTEGER NOT NULL DEFAULT 0 CHECK (is_system IN (0, 1)),
    fdi_enabled   INTEGER NOT NULL DEFAULT 0 CHECK (fdi_enabled IN (0, 1)),
    display_order INTEGER NOT NULL DEFAULT 0,
    version       INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- One statement, so the self-reference is checked once the whole tree is in.
INSERT INTO taxonomy_nodes_new (id, name, parent_id, root, scope, is_system, fdi_enabled,
                                display_order, version, created_at)
SELECT id, name, parent_id, root, scope, is_system, fdi_enabled,
       display_order, version, created_at
FROM taxonomy_nodes;

DROP TABLE taxonomy_nodes;
ALTER TABLE taxonomy_nodes_new RENAME TO taxonomy_nodes;

CREATE INDEX idx_taxonomy_nodes_parent ON taxonomy_nodes(parent_id);
CREATE INDEX idx_taxonomy_nodes_root ON taxonomy_nodes(root);
CREATE INDEX idx_taxonomy_nodes_scope ON taxonomy_nodes(scope);
CREATE UNIQUE INDEX idx_taxonomy_nodes_sibling_name
    ON taxonomy_nodes(IFNULL(parent_id, '__root__'), LOWER(name));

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
 AND (IFNULL(NEW.parent_id, '') <> IFNULL(OLD.parent_id, '')
      OR NEW.is_system IS NOT OLD.is_system
      OR NEW.root IS NOT OLD.root
      OR NEW.scope IS NOT OLD.scope)
BEGIN
    SELECT RAISE(ABORT, 'Cannot move, re-scope, or un-protect a root category');
END;

DELETE FROM patient_taxonomy;
INSERT INTO patient_taxonomy (patient_id, node_id)
SELECT patient_id, node_id FROM _patient_taxonomy_backup_047;
DROP TABLE _patient_taxonomy_backup_047;

DELETE FROM document_taxonomy;
INSERT INTO document_taxonomy (document_id, node_id)
SELECT document_id, node_id FROM _doc_taxonomy_backup_047;
DROP TABLE _doc_taxonomy_backup_047;

DELETE FROM patient_taxonomy_teeth;
INSERT INTO patient_taxonomy_teeth (patient_id, node_id, fdi)
SELECT patient_id, node_id, fdi FROM _teeth_backup_047;
DROP TABLE _teeth_backup_047;

DELETE FROM time_category_nodes;
INSERT INTO time_category_nodes (category_id, node_id)
SELECT category_id, node_id FROM _time_nodes_backup_047;
DROP TABLE _time_nodes_backup_047;

DELETE FROM scenario_position_tags;
INSERT INTO scenario_position_tags (position_id, node_id)
SELECT position_id, node_id FROM _scenario_tags_backup_047;
DROP TABLE _scenario_tags_backup_047;

DELETE FROM document_milestone_override;
INSERT INTO document_milestone_override (patient_id, node_id, role, document_id)
SELECT patient_id, node_id, role, document_id FROM _milestones_backup_047;
DROP TABLE _milestones_backup_047;

CREATE TABLE library_document_taxonomy (
    library_document_id TEXT NOT NULL REFERENCES library_documents(id) ON DELETE CASCADE,
    node_id             TEXT NOT NULL REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    PRIMARY KEY (library_document_id, node_id)
);

CREATE INDEX idx_library_document_taxonomy_node ON library_document_taxonomy(node_id);
