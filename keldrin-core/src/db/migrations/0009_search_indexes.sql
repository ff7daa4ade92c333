-- The search filters documents by import and document date and patients by tag.
CREATE INDEX IF NOT EXISTS idx_documents_import_date ON documents(import_date);
CREATE INDEX IF NOT EXISTS idx_documents_document_date ON documents(document_date);
CREATE INDEX IF NOT EXISTS idx_patient_tags_tag ON patient_tags(tag_id);
