-- NULL while a document has no stored thumbnail.
ALTER TABLE documents ADD COLUMN thumbnail_filename TEXT;
