-- The same orientation check for the thumbnails of the practice library.
ALTER TABLE library_documents ADD COLUMN thumb_pipeline INTEGER NOT NULL DEFAULT 1;
UPDATE library_documents SET thumb_pipeline = 0;
