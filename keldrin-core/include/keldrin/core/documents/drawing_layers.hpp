#pragma once
// Drawing layers: at most one set of marks per document, stored beside it as one opaque
// JSON text in `document_annotations` (the picture itself is never touched). The editor
// loads and saves the whole layer, so one row gives an atomic save and one token.
//
// Stateless and safe from any thread. A save runs its ownership check, token read, write
// and read-back in one BEGIN IMMEDIATE transaction, so two saves of one layer are
// serialised by the write lock and the second sees the first one's token.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/records/document.hpp"

namespace keldrin::db {

class Pool;

// A layer holds symbols and geometry only; anything near this size is not a drawing.
inline constexpr std::size_t kMaxDrawingLayerBytes = 262'144;

inline constexpr char kDrawingLayerNotJsonMessage[] = "the drawing layer is not valid JSON";
inline constexpr char kDrawingLayerNotObjectMessage[] = "the drawing layer must be a JSON object";
inline constexpr char kDrawingLayerSchemaVersionMessage[] =
    "the drawing layer has no valid schemaVersion";
inline constexpr char kDrawingLayerMarksMessage[] = "the drawing layer has no marks array";
inline constexpr char kDrawingLayerRepeatedKeyMessage[] = "the drawing layer repeats a key";

inline constexpr char kLayerDocumentMissingMessage[] = "the document does not exist";
inline constexpr char kLayerDocumentOtherPatientMessage[] =
    "the document belongs to a different patient";
inline constexpr char kLayerRemovedMessage[] =
    "the drawing layer was removed since it was loaded — reload before saving";
inline constexpr char kLayerChangedMessage[] =
    "the drawing layer changed since it was loaded — reload before saving";
inline constexpr char kLayerSavedElsewhereMessage[] =
    "a drawing layer was saved from another window — reload before saving";
inline constexpr char kLayerTokenUnreadableMessage[] =
    "the stored drawing timestamp is unreadable — the layer cannot be saved safely";
inline constexpr char kLayerTokenExhaustedMessage[] =
    "the stored drawing timestamp cannot be advanced — the layer cannot be saved safely";

// Checks what this system relies on in a layer and answers the number of marks: at most
// kMaxDrawingLayerBytes bytes ("the drawing layer is too large (N bytes, limit 262144)"),
// valid JSON, an object, `schemaVersion` a whole number ≥ 1 written without fraction or
// exponent that fits 64 bits, `marks` an array, and no key twice (a layer whose readers could
// disagree on its version or marks is refused). Every fault is a ValidationError. Other
// members pass unchecked. Touches no database.
std::size_t validate_drawing_layer(std::string_view payload);

namespace annotation_repository {

// The layer of that document and patient, or none (also when the document is another
// patient's).
std::optional<records::DocumentAnnotations> get(const std::shared_ptr<Pool>& pool,
                                                std::string_view document_id,
                                                std::string_view patient_id);

// Validates, then inserts or replaces the layer and answers it as stored.
// `expected_updated_at` is the token the editor loaded, absent when it loaded no layer:
// no layer + a token → Conflict kLayerRemovedMessage; a layer + another token → Conflict
// kLayerChangedMessage; a layer + no token → Conflict kLayerSavedElsewhereMessage.
// NotFound kLayerDocumentMissingMessage; ValidationError kLayerDocumentOtherPatientMessage.
// The new token is strictly later than the stored one (ValidationError
// kLayerTokenUnreadableMessage / kLayerTokenExhaustedMessage when it cannot be).
records::DocumentAnnotations save(const std::shared_ptr<Pool>& pool, std::string_view document_id,
                                  std::string_view patient_id, std::string_view payload,
                                  std::optional<std::string_view> expected_updated_at,
                                  const Clock& clock = system_clock());

}  // namespace annotation_repository
}  // namespace keldrin::db
