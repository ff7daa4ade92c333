-- SQLite indexes only the parent side of a foreign key. Without these, deleting a
-- document or a node reads every row of the referencing table.
CREATE INDEX idx_jobs_result_document ON jobs(result_document_id);
CREATE INDEX idx_cephalo_imported_exports_document ON cephalo_imported_exports(document_id);
CREATE INDEX idx_milestone_override_document ON document_milestone_override(document_id);
CREATE INDEX idx_patient_taxonomy_teeth_node ON patient_taxonomy_teeth(node_id);

-- Holds the document id itself, so a search by node reads no table row. The old
-- node-only index is its prefix and would only cost writes.
CREATE INDEX idx_document_taxonomy_node_document ON document_taxonomy(node_id, document_id);
DROP INDEX IF EXISTS idx_document_taxonomy_node;
