-- The tooth shortcuts were seeded without members. Fill them from the quadrant
-- digit that the tooth tags carry in their ids: quadrants 1 and 2 form the upper
-- arch, 3 and 4 the lower one.
INSERT OR IGNORE INTO tooth_shortcut_members (shortcut_id, tag_id)
SELECT shortcut.id, tags.id
FROM (
    SELECT 'e3000000-0000-0000-0000-000000000001' AS id, '1' AS quadrant
    UNION ALL SELECT 'e3000000-0000-0000-0000-000000000002', '2'
    UNION ALL SELECT 'e3000000-0000-0000-0000-000000000003', '3'
    UNION ALL SELECT 'e3000000-0000-0000-0000-000000000004', '4'
    UNION ALL SELECT 'e3000000-0000-0000-0000-000000000005', '1'
    UNION ALL SELECT 'e3000000-0000-0000-0000-000000000005', '2'
    UNION ALL SELECT 'e3000000-0000-0000-0000-000000000006', '3'
    UNION ALL SELECT 'e3000000-0000-0000-0000-000000000006', '4'
) AS shortcut
JOIN tooth_shortcuts ON tooth_shortcuts.id = shortcut.id
JOIN tags ON tags.id LIKE 'd2000000-0000-0000-0000-0000000000__' AND substr(tags.id, 35, 1) = shortcut.quadrant;
