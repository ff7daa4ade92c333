#pragma once
// The process-wide audit key slot: the 32-byte key that chains the audit trail and signs
// the MCP permissions file, installed once at start-up from the sealed key file.
//
// Write-once: after the first install the slot never changes for the life of the process,
// so every chained entry of one process is MAC'd under one key. While it is empty, audit
// entries are written unchained and the permissions file cannot be signed.
//
// Thread safety: install and read from any thread; reading takes no lock.

#include "keldrin/core/db/key32.hpp"

namespace keldrin::audit {

// Fills the slot. True when the slot now holds `key` (it was empty, or already held the
// same key); false when it already held another key, which stays in place.
bool install_audit_key(const db::Key32& key);

// The installed key, or nullptr while the slot is empty. The pointee lives until the
// process ends and never changes.
const db::Key32* installed_audit_key() noexcept;

}  // namespace keldrin::audit
