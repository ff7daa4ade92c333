#pragma once
// The check that bytes offered as a template are a genuine package of the template's output
// format, run on every path that takes template bytes from outside (creating a template,
// replacing its file, staging and uploading a Word-edit copy) before they are stored or used.
// Read-only and bounded on hostile input: a size cap, per-entry and per-package inflate
// limits, and the strict XML reader over the main parts and the parts they lead to.

#include <cstdint>
#include <span>
#include <string_view>

namespace keldrin::templates {

// Nothing, or ValidationError "the template file is too large" or the format's invalid-file
// error (invalid_template_file_error). Any format other than "docx", "pptx" or "odt" gets the
// container pass only.
void validate_uploaded_template(std::span<const std::uint8_t> bytes, std::string_view format);

}  // namespace keldrin::templates
