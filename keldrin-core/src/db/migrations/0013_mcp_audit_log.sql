-- One row per tool call of the MCP server, kept apart from the clinic's audit log.
CREATE TABLE mcp_audit_log (
    id              TEXT PRIMARY KEY NOT NULL,
    timestamp       TEXT NOT NULL,
    client_id       TEXT,
    tool_name       TEXT NOT NULL,
    parameters      TEXT,
    permission_gate TEXT NOT NULL,
    result          TEXT NOT NULL CHECK (result IN ('success', 'permission_denied', 'error')),
    error_message   TEXT,
    created_at      TEXT NOT NULL
);

CREATE INDEX idx_mcp_audit_timestamp ON mcp_audit_log(timestamp);
CREATE INDEX idx_mcp_audit_tool ON mcp_audit_log(tool_name);
CREATE INDEX idx_mcp_audit_result ON mcp_audit_log(result);
