-- The orientation check changed its source of truth: let the start-up pass visit
-- every image once more.
UPDATE documents SET thumb_pipeline = 0;
UPDATE library_documents SET thumb_pipeline = 0;
