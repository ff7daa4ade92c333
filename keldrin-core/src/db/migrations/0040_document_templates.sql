-- Templates from which documents are generated. kind has no CHECK: the set of
-- kinds is expected to grow and is validated by the application.
CREATE TABLE document_templates (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL,
    kind          TEXT NOT NULL DEFAULT 'info_sheet',
    output_format TEXT NOT NULL DEFAULT 'docx'
                      CHECK (output_format IN ('docx', 'pptx', 'pdf', 'md')),
    config        TEXT NOT NULL DEFAULT '{}',
    is_system     INTEGER NOT NULL DEFAULT 0,
    version       INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL
);

CREATE UNIQUE INDEX idx_document_templates_name ON document_templates(LOWER(name));
