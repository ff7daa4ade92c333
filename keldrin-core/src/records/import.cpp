#include "keldrin/core/records/import.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ImportResult, "ImportResult", req("imported", &ImportResult::imported),
                    req("skipped", &ImportResult::skipped), req("errors", &ImportResult::errors),
                    req("documentIds", &ImportResult::document_ids))

KELDRIN_JSON_RECORD(ScenarioImportResult, "ScenarioImportResult",
                    req("imported", &ScenarioImportResult::imported),
                    req("skipped", &ScenarioImportResult::skipped),
                    req("errors", &ScenarioImportResult::errors),
                    req("nextPosition", &ScenarioImportResult::next_position))

}  // namespace keldrin::records
