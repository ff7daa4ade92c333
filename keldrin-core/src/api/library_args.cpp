#include "keldrin/core/api/library_args.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(LibraryLinkArgs, "LibraryLinkArgs",
                    req("libraryDocumentId", &LibraryLinkArgs::library_document_id),
                    req("patientId", &LibraryLinkArgs::patient_id))

KELDRIN_JSON_RECORD(SearchLibraryContentArgs, "SearchLibraryContentArgs",
                    req("query", &SearchLibraryContentArgs::query))

}  // namespace keldrin::api
