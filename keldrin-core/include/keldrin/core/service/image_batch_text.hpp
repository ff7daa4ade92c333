#pragma once
// The pieces of the report a batch image transform throws when it stopped part-way. The
// assistant's tools take the report apart by these same pieces, so writer and reader can
// never drift apart.

#include <string_view>

namespace keldrin::service {

// "<prefix><N><transformed><M><failed><id>, <id>…<first error><text>"
inline constexpr std::string_view kBatchTransformPrefix = "batch image transform: ";
inline constexpr std::string_view kBatchTransformedPart =
    " image(s) were transformed and REMAIN transformed; ";
inline constexpr std::string_view kBatchFailedPart =
    " document(s) failed and were left unchanged: ";
inline constexpr std::string_view kBatchIdSeparator = ", ";
inline constexpr std::string_view kBatchFirstErrorPart =
    ". Do not re-run the whole batch (that would double-transform the committed ones) "
    "\xE2\x80\x94 retry only the failed document(s). First error: ";

}  // namespace keldrin::service
