-- An image edit advances edit_generation when it begins and holds a lease while
-- it runs, so that two editors of one document cannot overwrite each other.
ALTER TABLE documents ADD COLUMN edit_generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE documents ADD COLUMN edit_lease_until TEXT;
