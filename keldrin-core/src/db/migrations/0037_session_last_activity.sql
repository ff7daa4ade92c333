-- The idle window of a session is measured from its last request; a session that
-- predates the column counts as active since it was created.
ALTER TABLE sessions ADD COLUMN last_activity TEXT;
UPDATE sessions SET last_activity = created_at WHERE last_activity IS NULL;
