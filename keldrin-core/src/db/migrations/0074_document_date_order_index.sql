-- The document search pages by document date with the id as tie-breaker, and its date
-- walk reads documents in that order. Without the id in the index every page sorted all
-- documents of a date range, and the first page, with no range at all, every document.
-- The one-column date index is a prefix of the new one and goes: without statistics the
-- planner would keep choosing it.
CREATE INDEX IF NOT EXISTS idx_documents_date_id ON documents(document_date, id);
DROP INDEX IF EXISTS idx_documents_document_date;
