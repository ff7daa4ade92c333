-- A unit whose last member goes (for example because its tag was deleted) has no
-- meaning left; remove it instead of leaving an empty shell behind.
CREATE TRIGGER trg_prune_empty_patient_tag_units
AFTER DELETE ON patient_tag_unit_members
FOR EACH ROW
WHEN NOT EXISTS (SELECT 1 FROM patient_tag_unit_members WHERE unit_id = OLD.unit_id)
BEGIN
    DELETE FROM patient_tag_units WHERE id = OLD.unit_id;
END;
