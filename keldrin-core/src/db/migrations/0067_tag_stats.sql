-- Stored tag counts: how many documents and patients carry a taxonomy node or any
-- node below it. The four tables are derived data, never a source of truth, and
-- carry no foreign keys: a cascade could remove a row before a trigger reads it.
--
-- MAX_TREE_DEPTH is 32 (a root is level 0). A chain of n nodes costs n(n+1)/2
-- closure rows; the limit keeps one crafted import path from writing a closure of
-- any size under the write lock. The number appears in the walk bound, in the
-- depth test of trg_tagstats_node_ai and in its message, which callers match.

CREATE TABLE taxonomy_closure (
    ancestor_id   TEXT NOT NULL,
    descendant_id TEXT NOT NULL,
    depth         INTEGER NOT NULL,
    PRIMARY KEY (ancestor_id, descendant_id)
) WITHOUT ROWID;

CREATE INDEX idx_taxonomy_closure_descendant ON taxonomy_closure(descendant_id, ancestor_id);

-- A row exists only while its count is above 0.
CREATE TABLE tag_patient_documents (
    node_id        TEXT NOT NULL,
    patient_id     TEXT NOT NULL,
    document_count INTEGER NOT NULL,
    PRIMARY KEY (node_id, patient_id)
) WITHOUT ROWID;

CREATE INDEX idx_tag_patient_documents_patient ON tag_patient_documents(patient_id, node_id);

-- No row means 0 documents and 0 patients.
CREATE TABLE tag_node_totals (
    node_id        TEXT PRIMARY KEY NOT NULL,
    document_count INTEGER NOT NULL,
    patient_count  INTEGER NOT NULL
) WITHOUT ROWID;

-- valid: 1 = counts exact and servable, 0 = switched off, 2 or more = the token of
-- a running full recount. tree_dirty: non-zero while the closure is stale.
CREATE TABLE tag_stats_state (
    id             INTEGER PRIMARY KEY CHECK (id = 1),
    valid          INTEGER NOT NULL,
    tree_dirty     INTEGER NOT NULL,
    fill_after     TEXT,
    patients_total INTEGER NOT NULL
);

-- Closure of the existing tree: climb one existing parent per step, at most 32
-- steps. That bounds the work at 33 rows per node, ends even over a stored cycle,
-- and leaves a deeper node with only its 32 nearest ancestors.
INSERT INTO taxonomy_closure (ancestor_id, descendant_id, depth)
WITH RECURSIVE walk(ancestor_id, descendant_id, depth) AS (
    SELECT id, id, 0 FROM taxonomy_nodes
    UNION ALL
    SELECT parent.id, walk.descendant_id, walk.depth + 1
    FROM walk
    JOIN taxonomy_nodes AS node ON node.id = walk.ancestor_id
    JOIN taxonomy_nodes AS parent ON parent.id = node.parent_id
    WHERE walk.depth < 32
)
SELECT ancestor_id, descendant_id, MIN(depth)
FROM walk
GROUP BY ancestor_id, descendant_id;

-- A node whose closure reaches no root (too deep, on a cycle, under a missing
-- parent) makes the tree dirty. Existing document tags are not counted here: the
-- empty count tables are exact only when there are none, otherwise a full recount
-- must run before anything is served.
INSERT INTO tag_stats_state (id, valid, tree_dirty, fill_after, patients_total)
SELECT 1,
       CASE WHEN incomplete = 0 AND NOT EXISTS (SELECT 1 FROM document_taxonomy)
            THEN 1 ELSE 0 END,
       CASE WHEN incomplete = 0 THEN 0 ELSE 1 END,
       NULL,
       (SELECT COUNT(*) FROM patients)
FROM (
    SELECT EXISTS (
        SELECT 1 FROM taxonomy_nodes AS node
        WHERE NOT EXISTS (
            SELECT 1
            FROM taxonomy_closure AS closure
            JOIN taxonomy_nodes AS top ON top.id = closure.ancestor_id
            WHERE closure.descendant_id = node.id AND top.parent_id IS NULL
        )
    ) AS incomplete
);

-- The triggers come last, so nothing written above fires them.
--
-- Rules they rely on: every writer has foreign keys on; no writer of the four base
-- tables uses REPLACE (a replaced row fires no delete trigger and would be counted
-- twice); a re-parented tree is settled by its writer. A counting fault never
-- blocks a write: it switches the counts off (valid = 0) instead. The only raising
-- statement is the depth limit. State updates touch the table's one row,
-- whatever its id.
--
-- An ancestor A of a node N is any ancestor_id of the closure rows with
-- descendant_id N, N itself included. A is covered by another tag of the same
-- document when that tag's node has a closure row under A.

-- A new tag counts the document once under every ancestor where it is the
-- document's first tag.
CREATE TRIGGER trg_tagstats_dt_ai
AFTER INSERT ON document_taxonomy
FOR EACH ROW
BEGIN
    UPDATE tag_stats_state SET valid = 0
    WHERE NOT EXISTS (
              SELECT 1 FROM documents AS d
              JOIN patients AS p ON p.id = d.patient_id
              WHERE d.id = NEW.document_id)
       OR NOT EXISTS (
              SELECT 1 FROM taxonomy_closure
              WHERE ancestor_id = NEW.node_id AND descendant_id = NEW.node_id);

    INSERT INTO tag_patient_documents (node_id, patient_id, document_count)
    SELECT c.ancestor_id, d.patient_id, 1
    FROM taxonomy_closure AS c
    JOIN documents AS d ON d.id = NEW.document_id
    JOIN patients AS p ON p.id = d.patient_id
    WHERE c.descendant_id = NEW.node_id
      AND NOT EXISTS (
              SELECT 1 FROM document_taxonomy AS other
              JOIN taxonomy_closure AS oc
                ON oc.descendant_id = other.node_id AND oc.ancestor_id = c.ancestor_id
              WHERE other.document_id = NEW.document_id AND other.node_id <> NEW.node_id)
    ON CONFLICT (node_id, patient_id) DO UPDATE SET document_count = document_count + 1;

    -- Reads what the statement above wrote: a per-patient count of exactly 1 means
    -- the patient is new under that ancestor.
    INSERT INTO tag_node_totals (node_id, document_count, patient_count)
    SELECT c.ancestor_id, 1,
           CASE WHEN (SELECT t.document_count FROM tag_patient_documents AS t
                      WHERE t.node_id = c.ancestor_id AND t.patient_id = d.patient_id) = 1
                THEN 1 ELSE 0 END
    FROM taxonomy_closure AS c
    JOIN documents AS d ON d.id = NEW.document_id
    JOIN patients AS p ON p.id = d.patient_id
    WHERE c.descendant_id = NEW.node_id
      AND NOT EXISTS (
              SELECT 1 FROM document_taxonomy AS other
              JOIN taxonomy_closure AS oc
                ON oc.descendant_id = other.node_id AND oc.ancestor_id = c.ancestor_id
              WHERE other.document_id = NEW.document_id AND other.node_id <> NEW.node_id)
    ON CONFLICT (node_id) DO UPDATE SET
        document_count = document_count + 1,
        patient_count = patient_count + excluded.patient_count;
END;

-- A removed tag counts the document down under every ancestor where it was the
-- document's last tag. Skipped when the document exists but its patient does
-- not: that is the cascade of a patient delete, which trg_tagstats_pat_ad settles
-- in one step.
CREATE TRIGGER trg_tagstats_dt_ad
AFTER DELETE ON document_taxonomy
FOR EACH ROW
WHEN NOT EXISTS (
         SELECT 1 FROM documents AS d
         WHERE d.id = OLD.document_id
           AND NOT EXISTS (SELECT 1 FROM patients AS p WHERE p.id = d.patient_id))
BEGIN
    UPDATE tag_stats_state SET valid = 0
    WHERE NOT EXISTS (SELECT 1 FROM documents WHERE id = OLD.document_id)
       OR NOT EXISTS (
              SELECT 1 FROM taxonomy_closure
              WHERE ancestor_id = OLD.node_id AND descendant_id = OLD.node_id);

    -- Reads the per-patient count before the next statement lowers it.
    UPDATE tag_node_totals SET
        document_count = document_count - 1,
        patient_count = patient_count
            - CASE WHEN (SELECT t.document_count FROM tag_patient_documents AS t
                         WHERE t.node_id = tag_node_totals.node_id
                           AND t.patient_id = (SELECT patient_id FROM documents
                                               WHERE id = OLD.document_id)) = 1
                   THEN 1 ELSE 0 END
    WHERE node_id IN (
        SELECT c.ancestor_id FROM taxonomy_closure AS c
        WHERE c.descendant_id = OLD.node_id
          AND EXISTS (SELECT 1 FROM documents WHERE id = OLD.document_id)
          AND NOT EXISTS (
                  SELECT 1 FROM document_taxonomy AS other
                  JOIN taxonomy_closure AS oc
                    ON oc.descendant_id = other.node_id AND oc.ancestor_id = c.ancestor_id
                  WHERE other.document_id = OLD.document_id));

    UPDATE tag_patient_documents SET document_count = document_count - 1
    WHERE patient_id = (SELECT patient_id FROM documents WHERE id = OLD.document_id)
      AND node_id IN (
          SELECT c.ancestor_id FROM taxonomy_closure AS c
          WHERE c.descendant_id = OLD.node_id
            AND NOT EXISTS (
                    SELECT 1 FROM document_taxonomy AS other
                    JOIN taxonomy_closure AS oc
                      ON oc.descendant_id = other.node_id AND oc.ancestor_id = c.ancestor_id
                    WHERE other.document_id = OLD.document_id));

    DELETE FROM tag_patient_documents
    WHERE patient_id = (SELECT patient_id FROM documents WHERE id = OLD.document_id)
      AND document_count <= 0
      AND node_id IN (SELECT ancestor_id FROM taxonomy_closure WHERE descendant_id = OLD.node_id);

    DELETE FROM tag_node_totals
    WHERE document_count <= 0 AND patient_count <= 0
      AND node_id IN (SELECT ancestor_id FROM taxonomy_closure WHERE descendant_id = OLD.node_id);
END;

-- No writer updates a tag row in place; if one does, stop serving the counts.
CREATE TRIGGER trg_tagstats_dt_au
AFTER UPDATE ON document_taxonomy
FOR EACH ROW
BEGIN
    UPDATE tag_stats_state SET valid = 0;
END;

-- Remove the tags while the document row still exists, so that the tag delete
-- trigger can still find the document's patient.
CREATE TRIGGER trg_tagstats_doc_bd
BEFORE DELETE ON documents
FOR EACH ROW
BEGIN
    DELETE FROM document_taxonomy WHERE document_id = OLD.id;
END;

-- No writer moves a document to another patient; if one does, stop serving.
CREATE TRIGGER trg_tagstats_doc_au
AFTER UPDATE OF patient_id ON documents
FOR EACH ROW
WHEN OLD.patient_id IS NOT NEW.patient_id
BEGIN
    UPDATE tag_stats_state SET valid = 0;
END;

-- A new patient has no documents. Count rows or documents that already name its
-- id are left over from a forbidden REPLACE or a delete with foreign keys off.
CREATE TRIGGER trg_tagstats_pat_ai
AFTER INSERT ON patients
FOR EACH ROW
BEGIN
    UPDATE tag_stats_state SET
        patients_total = patients_total + 1,
        valid = CASE
                    WHEN EXISTS (SELECT 1 FROM tag_patient_documents WHERE patient_id = NEW.id)
                      OR EXISTS (SELECT 1 FROM documents WHERE patient_id = NEW.id)
                    THEN 0
                    ELSE valid
                END;
END;

-- The patient's documents and tags went in the cascade, which the tag delete
-- trigger skipped, so the patient's own count rows are exactly what its documents
-- contributed: subtract them in one set-based step.
CREATE TRIGGER trg_tagstats_pat_ad
AFTER DELETE ON patients
FOR EACH ROW
BEGIN
    UPDATE tag_node_totals SET
        document_count = document_count
            - (SELECT t.document_count FROM tag_patient_documents AS t
               WHERE t.node_id = tag_node_totals.node_id AND t.patient_id = OLD.id),
        patient_count = patient_count - 1
    WHERE node_id IN (SELECT node_id FROM tag_patient_documents WHERE patient_id = OLD.id);

    DELETE FROM tag_node_totals
    WHERE document_count <= 0 AND patient_count <= 0
      AND node_id IN (SELECT node_id FROM tag_patient_documents WHERE patient_id = OLD.id);

    DELETE FROM tag_patient_documents WHERE patient_id = OLD.id;

    -- Documents that outlive their patient mean the delete ran with foreign keys off.
    UPDATE tag_stats_state SET
        patients_total = patients_total - 1,
        valid = CASE
                    WHEN EXISTS (SELECT 1 FROM documents WHERE patient_id = OLD.id) THEN 0
                    ELSE valid
                END;
END;

CREATE TRIGGER trg_tagstats_node_ai
AFTER INSERT ON taxonomy_nodes
FOR EACH ROW
BEGIN
    -- More than 32 closure rows above the parent: the parent lies at level 32 or
    -- deeper. Refuse before anything is written; a root never refuses.
    SELECT RAISE(ABORT, 'tag tree deeper than 32 levels')
    WHERE NEW.parent_id IS NOT NULL
      AND (SELECT COUNT(*) FROM taxonomy_closure WHERE descendant_id = NEW.parent_id) > 32;

    -- Closure rows that already name the new id belong to a node that was removed
    -- without its delete trigger.
    UPDATE tag_stats_state SET valid = 0, tree_dirty = 1
    WHERE EXISTS (SELECT 1 FROM taxonomy_closure WHERE descendant_id = NEW.id)
       OR EXISTS (SELECT 1 FROM taxonomy_closure WHERE ancestor_id = NEW.id);

    DELETE FROM taxonomy_closure WHERE descendant_id = NEW.id;
    DELETE FROM taxonomy_closure WHERE ancestor_id = NEW.id;

    -- Tags written while the node did not exist were never counted.
    UPDATE tag_stats_state SET valid = 0
    WHERE EXISTS (SELECT 1 FROM document_taxonomy WHERE node_id = NEW.id);

    -- A parent without closure rows: a child inserted before its parent under
    -- deferred foreign keys. The settle rebuilds the closure and applies the limit.
    UPDATE tag_stats_state SET tree_dirty = 1
    WHERE NEW.parent_id IS NOT NULL
      AND NOT EXISTS (SELECT 1 FROM taxonomy_closure WHERE descendant_id = NEW.parent_id);

    INSERT INTO taxonomy_closure (ancestor_id, descendant_id, depth)
    SELECT above.ancestor_id, NEW.id, above.depth + 1
    FROM taxonomy_closure AS above
    WHERE above.descendant_id = NEW.parent_id
      AND NOT EXISTS (
              SELECT 1 FROM taxonomy_closure AS present
              WHERE present.ancestor_id = above.ancestor_id AND present.descendant_id = NEW.id);

    INSERT INTO taxonomy_closure (ancestor_id, descendant_id, depth)
    SELECT NEW.id, NEW.id, 0
    WHERE NOT EXISTS (
              SELECT 1 FROM taxonomy_closure
              WHERE ancestor_id = NEW.id AND descendant_id = NEW.id);
END;

-- The node's tags and child nodes went in the cascade before this runs and were
-- counted down, so settled counts are 0 and 0 here; anything else means the
-- counts were wrong or a reshaping was not settled.
CREATE TRIGGER trg_tagstats_node_ad
AFTER DELETE ON taxonomy_nodes
FOR EACH ROW
BEGIN
    UPDATE tag_stats_state SET valid = 0
    WHERE EXISTS (SELECT 1 FROM tag_node_totals
                  WHERE node_id = OLD.id AND (document_count <> 0 OR patient_count <> 0))
       OR EXISTS (SELECT 1 FROM tag_patient_documents WHERE node_id = OLD.id);

    DELETE FROM tag_node_totals WHERE node_id = OLD.id;
    DELETE FROM tag_patient_documents WHERE node_id = OLD.id;
    DELETE FROM taxonomy_closure WHERE descendant_id = OLD.id;
    DELETE FROM taxonomy_closure WHERE ancestor_id = OLD.id;
END;

-- A move or re-key leaves the closure and the counts above the node stale until
-- the tree is settled.
CREATE TRIGGER trg_tagstats_node_au
AFTER UPDATE OF parent_id, id ON taxonomy_nodes
FOR EACH ROW
WHEN OLD.parent_id IS NOT NEW.parent_id OR OLD.id IS NOT NEW.id
BEGIN
    UPDATE tag_stats_state SET tree_dirty = 1;
END;
