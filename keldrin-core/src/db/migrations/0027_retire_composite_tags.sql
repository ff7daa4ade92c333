-- Composite tags are no longer built from atoms. The seeded tags themselves stay.
DROP TABLE tag_associations;
