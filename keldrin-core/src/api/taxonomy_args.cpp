#include "keldrin/core/api/taxonomy_args.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(CreateTaxonomyRootArgs, "CreateTaxonomyRootArgs",
                    req("name", &CreateTaxonomyRootArgs::name),
                    req("scope", &CreateTaxonomyRootArgs::scope))

KELDRIN_JSON_RECORD(CreateTaxonomyNodeArgs, "CreateTaxonomyNodeArgs",
                    req("parentId", &CreateTaxonomyNodeArgs::parent_id),
                    req("name", &CreateTaxonomyNodeArgs::name),
                    req("fdiEnabled", &CreateTaxonomyNodeArgs::fdi_enabled))

KELDRIN_JSON_RECORD(RenameTaxonomyNodeArgs, "RenameTaxonomyNodeArgs",
                    req("id", &RenameTaxonomyNodeArgs::id),
                    req("newName", &RenameTaxonomyNodeArgs::new_name),
                    req("expectedVersion", &RenameTaxonomyNodeArgs::expected_version))

KELDRIN_JSON_RECORD(MoveTaxonomyNodeArgs, "MoveTaxonomyNodeArgs",
                    req("id", &MoveTaxonomyNodeArgs::id),
                    req("newParentId", &MoveTaxonomyNodeArgs::new_parent_id),
                    req("expectedVersion", &MoveTaxonomyNodeArgs::expected_version))

KELDRIN_JSON_RECORD(ReorderTaxonomyNodesArgs, "ReorderTaxonomyNodesArgs",
                    req("parentId", &ReorderTaxonomyNodesArgs::parent_id),
                    req("orderedIds", &ReorderTaxonomyNodesArgs::ordered_ids),
                    req("expectedVersion", &ReorderTaxonomyNodesArgs::expected_version))

KELDRIN_JSON_RECORD(DeleteTaxonomyNodeArgs, "DeleteTaxonomyNodeArgs",
                    req("id", &DeleteTaxonomyNodeArgs::id),
                    req("expectedVersion", &DeleteTaxonomyNodeArgs::expected_version))

KELDRIN_JSON_RECORD(SetTaxonomyNodeFdiArgs, "SetTaxonomyNodeFdiArgs",
                    req("id", &SetTaxonomyNodeFdiArgs::id),
                    req("enabled", &SetTaxonomyNodeFdiArgs::enabled),
                    req("expectedVersion", &SetTaxonomyNodeFdiArgs::expected_version))

KELDRIN_JSON_RECORD(RestoreTaxonomySnapshotArgs, "RestoreTaxonomySnapshotArgs",
                    req("id", &RestoreTaxonomySnapshotArgs::id))

}  // namespace keldrin::api
