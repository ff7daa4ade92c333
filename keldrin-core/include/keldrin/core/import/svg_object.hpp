#pragma once
// SVG files turned into custom drawing objects: only filled, visible vector shapes are kept,
// every outline flattened to cubic curves in a fixed 100 x 100 frame, within fixed limits.
// The reader resolves no entity and loads nothing from outside the file (no external DTD, no
// referenced or embedded images). Each call is independent and safe on any thread; the
// conversion runs on a thread of its own with a large stack and bounded recursion.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/core/records/annotation_object.hpp"

namespace keldrin::import {

// Largest magnitude of any number in a checked attribute or style sheet.
inline constexpr double kSvgMaxNumber = 10'000'000;
inline constexpr std::size_t kSvgMaxShapes = 40;
inline constexpr std::size_t kSvgMaxContours = 64;
inline constexpr std::size_t kSvgMaxCurvesPerContour = 256;
inline constexpr std::size_t kSvgMaxCurvesPerShape = 2048;
inline constexpr std::size_t kSvgMaxPathBytes = 65536;
// Nesting the reader follows (elements, `use` included); deeper drawings are refused.
inline constexpr int kSvgMaxDepth = 128;

struct SvgObjectImport {
  records::AnnotationObject object;
  std::uint32_t skipped = 0;       // elements that could not be used
  std::uint32_t approximated = 0;  // gradient or pattern fills replaced by one flat colour
};

// The conversion itself, on the caller's thread. ValidationError with the sentence that says
// why a file is refused.
SvgObjectImport convert_svg_to_object(std::span<const std::uint8_t> svg, std::string_view name);

// convert_svg_to_object on a thread "svg-object-import" with a 16 MiB stack; a crash of the
// conversion or a thread that cannot start gives ValidationError "this SVG could not be
// processed safely".
SvgObjectImport run_svg_import_isolated(std::span<const std::uint8_t> svg, std::string_view name);

// What the command calls: the isolated conversion.
SvgObjectImport import_svg_object(std::span<const std::uint8_t> svg, std::string_view name);

// Helpers with fixed rules.
bool svg_numbers_too_large(std::string_view text);
std::string format_path_number(double value);
std::string object_name_from_text(std::string_view text);

}  // namespace keldrin::import
