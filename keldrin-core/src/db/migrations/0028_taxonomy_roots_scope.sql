-- root becomes the id of the node's top-level ancestor, so that user-made trees
-- need no new CHECK value, and scope says what a tree tags. A rename of a root is
-- now allowed; moving it, re-scoping it or removing its protection is not.

-- Dropping taxonomy_nodes empties its cascade children: stash them.
CREATE TABLE _patient_taxonomy_backup_028 AS SELECT * FROM patient_taxonomy;
CREATE TABLE _doc_taxonomy_backup_028 AS SELECT * FROM document_taxonomy;
CREATE TABLE _teeth_backup_028 AS SELECT * FROM patient_taxonomy_teeth;

-- The self-reference names taxonomy_nodes_new: were it to name taxonomy_nodes, dropping
-- the old table would cascade into the copied rows. The rename below rewrites it.
CREATE TABLE taxonomy_nodes_new (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL,
    parent_id     TEXT REFERENCES taxonomy_nodes_new(id) ON DELETE CASCADE,
    root          TEXT NOT NULL,
    scope         TEXT NOT NULL CHECK (scope IN ('patient', 'document')),
    is_system     INTEGER NOT NULL DEFAULT 0 CHECK (is_system IN (0, 1)),
    fdi_enabled   INTEGER NOT NULL DEFAULT 0 CHECK (fdi_enabled IN (0, 1)),
    display_order INTEGER NOT NULL DEFAULT 0,
    version       INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

-- One statement: parent rows and their children arrive together, and the
-- self-reference is checked at the end of the statement.
INSERT INTO taxonomy_nodes_new (id, name, parent_id, root, scope, is_system, fdi_enabled,
                                display_order, version, created_at)
SELECT id, name, parent_id,
       CASE root
           WHEN 'diagnostic' THEN 'a0000000-0000-0000-0000-0000000000d1'
           WHEN 'treatment' THEN 'a0000000-0000-0000-0000-0000000000d2'
           WHEN 'document' THEN 'a0000000-0000-0000-0000-0000000000d3'
           ELSE root
       END,
       CASE WHEN root = 'document' THEN 'document' ELSE 'patient' END,
       is_system, fdi_enabled, display_order, version, created_at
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
SELECT patient_id, node_id FROM _patient_taxonomy_backup_028;
DROP TABLE _patient_taxonomy_backup_028;

DELETE FROM document_taxonomy;
INSERT INTO document_taxonomy (document_id, node_id)
SELECT document_id, node_id FROM _doc_taxonomy_backup_028;
DROP TABLE _doc_taxonomy_backup_028;

DELETE FROM patient_taxonomy_teeth;
INSERT INTO patient_taxonomy_teeth (patient_id, node_id, fdi)
SELECT patient_id, node_id, fdi FROM _teeth_backup_028;
DROP TABLE _teeth_backup_028;
