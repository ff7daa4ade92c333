-- Atom tags and the composite photo views built from them. Rows are only added:
-- a name a user already owns keeps its row, and the links resolve both sides by
-- name among the document-type tags, so a pair that does not resolve is skipped.
INSERT OR IGNORE INTO tags (id, name, tag_type) VALUES
    ('c1000000-0000-0000-0000-000000000001', 'lateral', 'document_type'),
    ('c1000000-0000-0000-0000-000000000002', 'right', 'document_type'),
    ('c1000000-0000-0000-0000-000000000003', 'left', 'document_type'),
    ('c1000000-0000-0000-0000-000000000004', 'occlusal', 'document_type'),
    ('c1000000-0000-0000-0000-000000000005', 'frontal', 'document_type'),
    ('c1000000-0000-0000-0000-000000000006', 'maxillary', 'document_type'),
    ('c1000000-0000-0000-0000-000000000007', 'mandibular', 'document_type'),
    ('c1000000-0000-0000-0000-000000000008', 'smile', 'document_type');

INSERT OR IGNORE INTO tags (id, name, tag_type) VALUES
    ('c2000000-0000-0000-0000-000000000001', 'intra oral frontal', 'document_type'),
    ('c2000000-0000-0000-0000-000000000002', 'intra oral lateral right', 'document_type'),
    ('c2000000-0000-0000-0000-000000000003', 'intra oral lateral left', 'document_type'),
    ('c2000000-0000-0000-0000-000000000004', 'intra oral occlusal maxillary', 'document_type'),
    ('c2000000-0000-0000-0000-000000000005', 'intra oral occlusal mandibular', 'document_type'),
    ('c2000000-0000-0000-0000-000000000006', 'extra oral frontal smile', 'document_type');

INSERT OR IGNORE INTO tag_associations (parent_tag_id, child_tag_id, display_order)
SELECT parent.id, child.id, link.display_order
FROM (
    SELECT 'intra oral frontal' AS parent_name, 'intra-oral' AS child_name, 0 AS display_order
    UNION ALL SELECT 'intra oral frontal', 'frontal', 1
    UNION ALL SELECT 'intra oral lateral right', 'intra-oral', 0
    UNION ALL SELECT 'intra oral lateral right', 'lateral', 1
    UNION ALL SELECT 'intra oral lateral right', 'right', 2
    UNION ALL SELECT 'intra oral lateral left', 'intra-oral', 0
    UNION ALL SELECT 'intra oral lateral left', 'lateral', 1
    UNION ALL SELECT 'intra oral lateral left', 'left', 2
    UNION ALL SELECT 'intra oral occlusal maxillary', 'intra-oral', 0
    UNION ALL SELECT 'intra oral occlusal maxillary', 'occlusal', 1
    UNION ALL SELECT 'intra oral occlusal maxillary', 'maxillary', 2
    UNION ALL SELECT 'intra oral occlusal mandibular', 'intra-oral', 0
    UNION ALL SELECT 'intra oral occlusal mandibular', 'occlusal', 1
    UNION ALL SELECT 'intra oral occlusal mandibular', 'mandibular', 2
    UNION ALL SELECT 'extra oral frontal smile', 'extra-oral', 0
    UNION ALL SELECT 'extra oral frontal smile', 'frontal', 1
    UNION ALL SELECT 'extra oral frontal smile', 'smile', 2
) AS link
JOIN tags AS parent ON parent.name = link.parent_name AND parent.tag_type = 'document_type'
JOIN tags AS child ON child.name = link.child_name AND child.tag_type = 'document_type';
