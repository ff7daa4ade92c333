#include "keldrin/core/records/cephalo_settings.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(CephaloImportRule, "CephaloImportRule",
                    def("pattern", &CephaloImportRule::pattern),
                    def("nodeIds", &CephaloImportRule::node_ids))

KELDRIN_JSON_RECORD(CephaloSettings, "CephaloSettings",
                    def("pushNodeIds", &CephaloSettings::push_node_ids),
                    def("importNodeIds", &CephaloSettings::import_node_ids),
                    def("importRules", &CephaloSettings::import_rules),
                    def("autoPullOnFocus", &CephaloSettings::auto_pull_on_focus, true))

}  // namespace keldrin::records
