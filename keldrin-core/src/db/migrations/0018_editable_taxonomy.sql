-- An associated tag is an option that only makes sense attached to a finding; it
-- may never stand alone as a patient tag. archived_at marks a tag as retired
-- without deleting its assignments.
ALTER TABLE tags ADD COLUMN role TEXT NOT NULL DEFAULT 'independent'
    CHECK (role IN ('independent', 'associated'));
ALTER TABLE tags ADD COLUMN archived_at TEXT;

-- Categories arrange tags in a tree. A category that still has children must not
-- disappear from under them, hence RESTRICT on the self-reference.
CREATE TABLE tag_categories (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL,
    parent_id     TEXT REFERENCES tag_categories(id) ON DELETE RESTRICT,
    display_order INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE UNIQUE INDEX idx_tag_categories_sibling_name
    ON tag_categories(IFNULL(parent_id, '__root__'), LOWER(name));

CREATE TRIGGER trg_tag_categories_no_self_parent_insert
BEFORE INSERT ON tag_categories
FOR EACH ROW
WHEN NEW.parent_id = NEW.id
BEGIN
    SELECT RAISE(ABORT, 'A category cannot be its own parent');
END;

CREATE TRIGGER trg_tag_categories_no_self_parent_update
BEFORE UPDATE OF parent_id ON tag_categories
FOR EACH ROW
WHEN NEW.parent_id = NEW.id
BEGIN
    SELECT RAISE(ABORT, 'A category cannot be its own parent');
END;

CREATE TABLE tag_category_members (
    category_id TEXT NOT NULL REFERENCES tag_categories(id) ON DELETE CASCADE,
    tag_id      TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (category_id, tag_id)
);

-- Option groups hold the qualifiers (severity, side, ...) that can be attached to
-- the findings of a category.
CREATE TABLE tag_option_groups (
    id            TEXT PRIMARY KEY NOT NULL,
    category_id   TEXT NOT NULL REFERENCES tag_categories(id) ON DELETE CASCADE,
    name          TEXT NOT NULL,
    display_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE tag_option_group_members (
    group_id TEXT NOT NULL REFERENCES tag_option_groups(id) ON DELETE CASCADE,
    tag_id   TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (group_id, tag_id)
);

-- Tooth shortcuts select several tooth tags at once (a quadrant, an arch).
CREATE TABLE tooth_shortcuts (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL UNIQUE,
    kind          TEXT NOT NULL CHECK (kind IN ('quadrant', 'arch')),
    display_order INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE tooth_shortcut_members (
    shortcut_id TEXT NOT NULL REFERENCES tooth_shortcuts(id) ON DELETE CASCADE,
    tag_id      TEXT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (shortcut_id, tag_id)
);

CREATE TRIGGER trg_block_associated_standalone
BEFORE INSERT ON patient_tags
FOR EACH ROW
WHEN (SELECT role FROM tags WHERE id = NEW.tag_id) = 'associated'
BEGIN
    SELECT RAISE(ABORT, 'An associated tag cannot be a standalone patient tag');
END;

INSERT OR IGNORE INTO tag_categories (id, name, parent_id, display_order) VALUES
    ('e1000000-0000-0000-0000-000000000001', 'Findings', NULL, 0),
    ('e1000000-0000-0000-0000-000000000002', 'Skeletal', 'e1000000-0000-0000-0000-000000000001', 0),
    ('e1000000-0000-0000-0000-000000000003', 'Dental', 'e1000000-0000-0000-0000-000000000001', 1),
    ('e1000000-0000-0000-0000-000000000004', 'Teeth', NULL, 1);

-- The permanent teeth as patient tags. The id ends in the FDI number, so its
-- second-to-last digit is the quadrant.
INSERT OR IGNORE INTO tags (id, name, tag_type)
WITH RECURSIVE
    quadrant(q) AS (SELECT 1 UNION ALL SELECT q + 1 FROM quadrant WHERE q < 4),
    tooth(t) AS (SELECT 1 UNION ALL SELECT t + 1 FROM tooth WHERE t < 8)
SELECT 'd2000000-0000-0000-0000-0000000000' || q || t, 'tooth ' || q || t, 'patient'
FROM quadrant, tooth;

-- Category members are resolved by name: a user may already own one of the names.
INSERT OR IGNORE INTO tag_category_members (category_id, tag_id)
SELECT member.category_id, tags.id
FROM (
    SELECT 'e1000000-0000-0000-0000-000000000002' AS category_id, 'class i' AS tag_name
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000002', 'class ii division 1'
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000002', 'class ii division 2'
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000002', 'class iii'
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000003', 'open bite'
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000003', 'deep bite'
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000003', 'crossbite'
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000003', 'crowding'
    UNION ALL SELECT 'e1000000-0000-0000-0000-000000000003', 'spacing'
) AS member
JOIN tags ON tags.name = member.tag_name AND tags.tag_type = 'patient';

INSERT OR IGNORE INTO tag_category_members (category_id, tag_id)
SELECT 'e1000000-0000-0000-0000-000000000004', id FROM tags WHERE id LIKE 'd2000000-0000-0000-0000-0000000000__';

INSERT OR IGNORE INTO tag_option_groups (id, category_id, name, display_order) VALUES
    ('e2000000-0000-0000-0000-000000000001', 'e1000000-0000-0000-0000-000000000003', 'severity', 0),
    ('e2000000-0000-0000-0000-000000000002', 'e1000000-0000-0000-0000-000000000003', 'side', 1),
    ('e2000000-0000-0000-0000-000000000003', 'e1000000-0000-0000-0000-000000000003', 'region', 2),
    ('e2000000-0000-0000-0000-000000000004', 'e1000000-0000-0000-0000-000000000003', 'jaw', 3);

INSERT OR IGNORE INTO tag_option_group_members (group_id, tag_id)
SELECT member.group_id, tags.id
FROM (
    SELECT 'e2000000-0000-0000-0000-000000000001' AS group_id, 'mild' AS tag_name
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000001', 'moderate'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000001', 'severe'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000002', 'left side'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000002', 'right side'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000002', 'bilateral'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000003', 'anterior'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000003', 'posterior'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000004', 'upper jaw'
    UNION ALL SELECT 'e2000000-0000-0000-0000-000000000004', 'lower jaw'
) AS member
JOIN tags ON tags.name = member.tag_name AND tags.tag_type = 'patient';

INSERT OR IGNORE INTO tooth_shortcuts (id, name, kind, display_order) VALUES
    ('e3000000-0000-0000-0000-000000000001', 'upper right quadrant', 'quadrant', 0),
    ('e3000000-0000-0000-0000-000000000002', 'upper left quadrant', 'quadrant', 1),
    ('e3000000-0000-0000-0000-000000000003', 'lower left quadrant', 'quadrant', 2),
    ('e3000000-0000-0000-0000-000000000004', 'lower right quadrant', 'quadrant', 3),
    ('e3000000-0000-0000-0000-000000000005', 'upper arch', 'arch', 4),
    ('e3000000-0000-0000-0000-000000000006', 'lower arch', 'arch', 5);

-- Options of the seeded groups are qualifiers, never findings of their own.
UPDATE tags SET role = 'associated'
WHERE id IN (
    SELECT tag_id FROM tag_option_group_members
    WHERE group_id IN ('e2000000-0000-0000-0000-000000000001', 'e2000000-0000-0000-0000-000000000002', 'e2000000-0000-0000-0000-000000000003', 'e2000000-0000-0000-0000-000000000004')
);
