-- Previews: 0 pending, 1 present, 2 not needed. Only images can owe a preview;
-- every other existing row is marked as not needing one.
ALTER TABLE documents ADD COLUMN preview_state INTEGER NOT NULL DEFAULT 0;
ALTER TABLE library_documents ADD COLUMN preview_state INTEGER NOT NULL DEFAULT 0;

UPDATE documents SET preview_state = 2
WHERE lower(file_type) NOT IN ('jpg', 'jpeg', 'png', 'bmp', 'tiff', 'tif', 'webp');
UPDATE library_documents SET preview_state = 2
WHERE lower(file_type) NOT IN ('jpg', 'jpeg', 'png', 'bmp', 'tiff', 'tif', 'webp');

CREATE INDEX IF NOT EXISTS idx_documents_preview_state ON documents(preview_state);
