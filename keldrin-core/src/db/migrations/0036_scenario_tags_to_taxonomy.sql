-- Scenario positions now tag imports with taxonomy nodes instead of flat tags.
-- The old selections cannot be mapped and are cleared; the positions stay.
DROP TABLE scenario_position_tags;

CREATE TABLE scenario_position_tags (
    position_id TEXT NOT NULL REFERENCES scenario_positions(id) ON DELETE CASCADE,
    node_id     TEXT NOT NULL REFERENCES taxonomy_nodes(id) ON DELETE CASCADE,
    PRIMARY KEY (position_id, node_id)
);

CREATE INDEX idx_scenario_position_tags_position ON scenario_position_tags(position_id);
