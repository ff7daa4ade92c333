#pragma once
// The patient file ("KDPX") built in memory rather than written to a destination: what the
// clinic's own workstation hands to a caller that wants the bytes. Each stored file streams
// straight into the one buffer of the package while it is digested, so memory stays the
// package plus the manifest limit, and a patient too large for that is refused before any
// file is read (the file-writing export carries any size).

#include <cstdint>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"

namespace keldrin::transfer {

// The block indexes of the manifest's documents name positions in `staged`; the manifest is
// written as given with payloadSha256 and the block references filled in. Throws the
// refusals of storage::build_container_in_memory, export_container_helper and
// encode_export_manifest, and the file store's errors.
std::vector<std::uint8_t> build_patient_package(records::Manifest manifest,
                                                const std::vector<StagedBlob>& staged,
                                                const storage::FileKeySet* keys);

}  // namespace keldrin::transfer
