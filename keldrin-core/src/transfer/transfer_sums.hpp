#pragma once
// Sums the transfer code takes over sizes a file claims: they saturate rather than wrap, so a
// hostile length can only make a total too large to accept, never a small one.

#include <cstdint>
#include <limits>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"

namespace keldrin::transfer {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// What a preview counts of a list of incoming documents.
struct DocumentTally {
  std::uint64_t plaintext_bytes = 0;  // originals plus thumbnails
  std::uint64_t annotations = 0;
  std::uint64_t derivations = 0;
};

inline void add_to_tally(const std::vector<records::DocPayload>& documents, DocumentTally& tally) {
  for (const records::DocPayload& document : documents) {
    tally.plaintext_bytes = saturating_add(tally.plaintext_bytes, document.original_blob.len);
    if (document.thumbnail_blob) {
      tally.plaintext_bytes = saturating_add(tally.plaintext_bytes, document.thumbnail_blob->len);
    }
    if (document.annotation) ++tally.annotations;
    if (document.derived_from) ++tally.derivations;
  }
}

}  // namespace keldrin::transfer
