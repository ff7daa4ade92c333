#pragma once
// The picture code the imports run in production: the EXIF orientation reset, thumbnails and
// previews from the raw stored pixels, and the turn of a scenario position. Tests of the
// import sequences may hand in their own steps; everything else uses these.

#include "keldrin/core/import/library_import.hpp"
#include "keldrin/core/import/persist_bytes.hpp"
#include "keldrin/core/import/scenario_import.hpp"

namespace keldrin::import {

PictureSteps default_picture_steps();
LibrarySteps default_library_steps();
ScenarioSteps default_scenario_steps();

}  // namespace keldrin::import
