-- Version counters for sets that are replaced as a whole (a patient's tags, a
-- document's tags, a node's edits). They are independent of updated_at, so
-- re-tagging never conflicts with editing the owner's other fields.
ALTER TABLE patients ADD COLUMN tagging_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE documents ADD COLUMN tagging_version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE taxonomy_nodes ADD COLUMN version INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tags ADD COLUMN children_version INTEGER NOT NULL DEFAULT 0;
