-- Session duration and keep-on-close choices per account and per role; NULL means
-- inherit. -1 stands for "until the host stops". sessions.idle_secs records the
-- duration a remote session was created with.
ALTER TABLE users ADD COLUMN session_idle_secs INTEGER
    CHECK (session_idle_secs IS NULL OR session_idle_secs IN (900, 3600, 14400, 28800, -1));
ALTER TABLE users ADD COLUMN keep_session_on_close INTEGER
    CHECK (keep_session_on_close IS NULL OR keep_session_on_close IN (0, 1));
ALTER TABLE roles ADD COLUMN session_idle_secs INTEGER
    CHECK (session_idle_secs IS NULL OR session_idle_secs IN (900, 3600, 14400, 28800, -1));
ALTER TABLE roles ADD COLUMN keep_session_on_close INTEGER
    CHECK (keep_session_on_close IS NULL OR keep_session_on_close IN (0, 1));
ALTER TABLE sessions ADD COLUMN idle_secs INTEGER
    CHECK (idle_secs IS NULL OR idle_secs IN (900, 3600, 14400, 28800, -1));
