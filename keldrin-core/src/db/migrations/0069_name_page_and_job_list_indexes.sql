-- A patient's documents in import order, and a user's job list in creation order.
-- The prefix indexes idx_documents_patient_id and idx_jobs_owner_state stay.
CREATE INDEX idx_documents_patient_import ON documents(patient_id, import_date);
CREATE INDEX idx_jobs_owner_created ON jobs(owner_user_id, created_at);
