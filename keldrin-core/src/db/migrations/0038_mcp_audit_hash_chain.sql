-- The MCP audit log gets the same hash chain as the clinic's audit log. Rows are
-- copied in rowid order, which is the chain order; existing rows stay unchained.
CREATE TABLE mcp_audit_log_new (
    id              TEXT PRIMARY KEY NOT NULL,
    timestamp       TEXT NOT NULL,
    client_id       TEXT,
    tool_name       TEXT NOT NULL,
    parameters      TEXT,
    permission_gate TEXT NOT NULL,
    result          TEXT NOT NULL CHECK (result IN ('success', 'permission_denied', 'error')),
    error_message   TEXT,
    created_at      TEXT NOT NULL,
    prev_mac        TEXT,
    mac             TEXT
);

INSERT INTO mcp_audit_log_new (id, timestamp, client_id, tool_name, parameters,
                               permission_gate, result, error_message, created_at)
SELECT id, timestamp, client_id, tool_name, parameters,
       permission_gate, result, error_message, created_at
FROM mcp_audit_log
ORDER BY rowid;

DROP TABLE mcp_audit_log;
ALTER TABLE mcp_audit_log_new RENAME TO mcp_audit_log;

CREATE INDEX idx_mcp_audit_timestamp ON mcp_audit_log(timestamp);
CREATE INDEX idx_mcp_audit_tool ON mcp_audit_log(tool_name);
CREATE INDEX idx_mcp_audit_result ON mcp_audit_log(result);

CREATE TABLE mcp_audit_chain_anchor (
    id            INTEGER PRIMARY KEY CHECK (id = 1),
    legacy_count  INTEGER NOT NULL,
    chained_count INTEGER NOT NULL,
    last_mac      TEXT NOT NULL,
    anchor_mac    TEXT NOT NULL
);
