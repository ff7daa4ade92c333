#include "keldrin/core/records/screenshot_templates.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ScreenshotTemplatesWithDigest, "ScreenshotTemplatesWithDigest",
                    req("digest", &ScreenshotTemplatesWithDigest::digest),
                    req("collection", &ScreenshotTemplatesWithDigest::collection))

KELDRIN_JSON_RECORD(ScreenshotTemplatesSaved, "ScreenshotTemplatesSaved",
                    req("templates", &ScreenshotTemplatesSaved::templates),
                    req("droppedBackgrounds", &ScreenshotTemplatesSaved::dropped_backgrounds),
                    req("removedBackgrounds", &ScreenshotTemplatesSaved::removed_backgrounds))

}  // namespace keldrin::records
