-- Links a composite tag to the atom tags it is made of.
CREATE TABLE tag_associations (
    parent_tag_id TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    child_tag_id  TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    display_order INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (parent_tag_id, child_tag_id),
    CHECK (parent_tag_id <> child_tag_id)
);

CREATE INDEX idx_tag_associations_parent ON tag_associations(parent_tag_id);
