-- Patients are classified with the taxonomy now. The seeded patient tags go, and
-- their assignments with them by cascade.
DELETE FROM tags WHERE tag_type = 'patient';
