-- Thumbnails made before the orientation fix may be rotated wrongly. New rows are
-- made right (1); every existing row is queued for the start-up check (0).
ALTER TABLE documents ADD COLUMN thumb_pipeline INTEGER NOT NULL DEFAULT 1;
UPDATE documents SET thumb_pipeline = 0;
