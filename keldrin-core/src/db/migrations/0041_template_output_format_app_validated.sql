-- Output formats are validated by the application from now on, so that a new
-- format needs no schema change. Dropping a CHECK needs a rebuild; nothing
-- references document_templates, so nothing is stashed.
CREATE TABLE document_templates_new (
    id            TEXT PRIMARY KEY NOT NULL,
    name          TEXT NOT NULL,
    kind          TEXT NOT NULL DEFAULT 'info_sheet',
    output_format TEXT NOT NULL DEFAULT 'docx',
    config        TEXT NOT NULL DEFAULT '{}',
    is_system     INTEGER NOT NULL DEFAULT 0,
    version       INTEGER NOT NULL DEFAULT 0,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL
);

-- In rowid order: listings keep the order of insertion.
INSERT INTO document_templates_new (id, name, kind, output_format, config, is_system, version,
                                    created_at, updated_at)
SELECT id, name, kind, output_format, config, is_system, version, created_at, updated_at
FROM document_templates
ORDER BY rowid;

DROP TABLE document_templates;
ALTER TABLE document_templates_new RENAME TO document_templates;

CREATE UNIQUE INDEX idx_document_templates_name ON document_templates(LOWER(name));
