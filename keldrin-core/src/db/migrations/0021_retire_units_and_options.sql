-- The taxonomy tree supersedes units, option groups, tooth shortcuts and tag
-- categories. tags.role, tags.archived_at and trg_block_associated_standalone stay.
-- Children go before their parents.
DROP TRIGGER IF EXISTS trg_prune_empty_patient_tag_units;
DROP TABLE IF EXISTS patient_tag_unit_members;
DROP TABLE IF EXISTS patient_tag_units;

DROP TABLE IF EXISTS tooth_shortcut_members;
DROP TABLE IF EXISTS tooth_shortcuts;

DROP TABLE IF EXISTS tag_option_group_members;
DROP TABLE IF EXISTS tag_option_groups;

DROP TRIGGER IF EXISTS trg_tag_categories_no_self_parent_insert;
DROP TRIGGER IF EXISTS trg_tag_categories_no_self_parent_update;
DROP INDEX IF EXISTS idx_tag_categories_sibling_name;
DROP TABLE IF EXISTS tag_category_members;

-- The self-reference restricts deletes, and dropping a table deletes its rows
-- first: detach every category from its parent so the drop can go through.
UPDATE tag_categories SET parent_id = NULL WHERE parent_id IS NOT NULL;
DROP TABLE IF EXISTS tag_categories;
