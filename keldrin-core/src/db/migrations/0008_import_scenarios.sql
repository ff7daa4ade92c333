-- An import scenario is an ordered list of photo positions, each with its own
-- rotation, flips and tags, applied to a batch of files in one go.
CREATE TABLE import_scenarios (
    id             TEXT PRIMARY KEY NOT NULL,
    name           TEXT NOT NULL UNIQUE,
    position_count INTEGER NOT NULL DEFAULT 0,
    created_by     TEXT,
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE TABLE scenario_positions (
    id              TEXT PRIMARY KEY NOT NULL,
    scenario_id     TEXT NOT NULL REFERENCES import_scenarios(id) ON DELETE CASCADE,
    position_order  INTEGER NOT NULL,
    rotation        INTEGER NOT NULL DEFAULT 0 CHECK (rotation IN (0, 90, 180, 270)),
    flip_horizontal INTEGER NOT NULL DEFAULT 0 CHECK (flip_horizontal IN (0, 1)),
    flip_vertical   INTEGER NOT NULL DEFAULT 0 CHECK (flip_vertical IN (0, 1)),
    UNIQUE (scenario_id, position_order)
);

CREATE INDEX idx_scenario_positions_scenario ON scenario_positions(scenario_id);

CREATE TABLE scenario_position_tags (
    position_id TEXT NOT NULL REFERENCES scenario_positions(id) ON DELETE CASCADE,
    tag_id      TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (position_id, tag_id)
);

CREATE INDEX idx_scenario_position_tags_position ON scenario_position_tags(position_id);
