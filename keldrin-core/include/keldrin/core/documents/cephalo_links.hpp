#pragma once
// The vault's bookkeeping of the bridge to the external cephalometric program:
// `cephalo_links` (one external patient key per vault patient, unique both ways),
// `cephalo_pushed_images` (documents already sent, so a repeat push is recognised) and
// `cephalo_imported_exports` (export files already imported, per patient by digest, so a
// pull of the never-emptied export folder imports each file once). The query of push
// candidates lives here too.
//
// No operation answers NotFound: absence is an empty option or list. Each runs on the shared
// pool; safe to call from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/cephalo_link.hpp"

namespace keldrin::db {

class Pool;
class ResultRow;

// Reads id, patient_id, file_name, sha256, document_id (text or NULL) and imported_at by
// name. DatabaseError for a missing column or a value of another storage class.
records::CephaloImportedExport decode_cephalo_imported_export(const ResultRow& row);

// The label of a push candidate from the nodes the document carries (id, parent id, name):
// the names of the nodes that are no direct parent of another of its nodes, sorted by
// their UTF-8 bytes (ties by id), each name once, joined by " / ".
struct CephaloNodeRef {
  std::string node_id;
  std::optional<std::string> parent_id;
  std::string name;
};
std::string cephalo_tag_label(std::span<const CephaloNodeRef> nodes);

namespace cephalo_repository {

std::optional<records::CephaloLink> get_link(Pool& pool, std::string_view patient_id);

// Afterwards the patient holds exactly this external id and nobody else does; the former
// holder loses its link, and neither keeps pushed-image entries, so the next push sends
// everything again. A patient linked before keeps its first created_at.
records::CephaloLink link_patient(Pool& pool, std::string_view patient_id,
                                  std::int64_t cephalo_patient_id);

// Drops the link and the pushed-image ledger; the imported-export ledger stays, so a later
// pull still skips files imported before. No link: nothing changes.
void unlink_patient(Pool& pool, std::string_view patient_id);

// Newest first.
std::vector<records::CephaloPushedImage> list_pushed_images(Pool& pool,
                                                            std::string_view patient_id);
// Records (or replaces) the entry of the document with the time of now.
void record_pushed_image(Pool& pool, std::string_view document_id, std::string_view patient_id,
                         std::int64_t cephalo_image_id);

std::optional<records::CephaloImportedExport> find_imported_export(Pool& pool,
                                                                   std::string_view patient_id,
                                                                   std::string_view sha256);
// A digest the patient already has keeps its id and takes the new file name, document and
// time.
records::CephaloImportedExport record_imported_export(
    Pool& pool, std::string_view patient_id, std::string_view file_name, std::string_view sha256,
    const std::optional<std::string>& document_id);

// The patient's documents that carry a chosen node none of whose direct children is chosen,
// ordered by document date, creation time and id, each with cephalo_tag_label of all its
// nodes. No node ids: an empty list without touching the database. Each id is bound twice,
// so a list beyond the engine's variable limit fails with DatabaseError.
std::vector<records::CephaloPushableImage> list_pushable_images(
    Pool& pool, std::string_view patient_id, std::span<const std::string> node_ids);

}  // namespace cephalo_repository
}  // namespace keldrin::db
