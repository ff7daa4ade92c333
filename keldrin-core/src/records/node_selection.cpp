#include "keldrin/core/records/node_selection.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(NodeSelection, "NodeSelection", req("nodeId", &NodeSelection::node_id),
                    def("teeth", &NodeSelection::teeth))

}  // namespace keldrin::records
