-- The highest one-time-code time step consumed at sign-in, so that a code cannot
-- be replayed. No default: an account that never used a code accepts its first.
ALTER TABLE users ADD COLUMN mfa_last_step INTEGER;
