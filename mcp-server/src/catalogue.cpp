#include "catalogue.hpp"

#include <initializer_list>
#include <string>

namespace keldrin::mcp_server {

const std::array<McpToolEntry, kMcpToolCount> kMcpToolTable = {{
    {"search_patients", "patients:read", "Search patients by name or criteria"},
    {"get_patient", "patients:read", "Get patient details by ID"},
    {"create_patient", "patients:create", "Create a new patient record"},
    {"update_patient", "patients:update", "Update an existing patient record"},
    {"delete_patient", "patients:delete", "Delete a patient and all associated documents"},
    {"list_documents", "documents:read",
     "List a patient's documents; at most 200 items, with a truncated flag"},
    {"get_document", "documents:read", "Get document metadata by ID"},
    {"import_document", "documents:import", "Import a file into a patient's document collection"},
    {"delete_document", "documents:delete", "Delete a document"},
    {"open_document", "documents:open", "Open a document in the OS default application"},
    {"update_document_metadata", "documents:update",
     "Update document metadata (notes, document date)"},
    {"export_document", "documents:export", "Export a document to a specified file path"},
    {"query_audit_log", "audit:read", "Query the MCP operation audit log"},
    {"search_documents", "documents:read",
     "Search documents across patients by name, tags, taxonomy nodes (include AND/OR groups + "
     "NOT/exclude), and date range. Returns at most 200 documents; `truncated: true` means matches "
     "were dropped \xE2"
     "\x80"
     "\x94"
     " narrow the filters (`totalDocuments` is the true match count)"},
    {"import_documents", "documents:import",
     "Bulk-import multiple files into a patient's document collection"},
    {"export_documents", "documents:export",
     "Bulk-export multiple documents to a destination directory"},
    {"list_tags", "tags:read",
     "List tags of a given type; at most 200 items, with a truncated flag"},
    {"get_document_tags", "tags:read", "List the tags assigned to a document"},
    {"list_patient_tags", "tags:read", "List the tags assigned to a patient"},
    {"create_tag", "tags:write", "Create a new tag of a given type"},
    {"assign_document_tags", "tags:write", "Replace the set of tags assigned to a document"},
    {"assign_patient_tags", "tags:write", "Replace the set of tags assigned to a patient"},
    {"get_taxonomy_tree", "taxonomy:read",
     "Get the taxonomy tree; at most 200 total nodes, with a truncated flag"},
    {"get_patient_taxonomy", "taxonomy:read",
     "Get the taxonomy nodes (with FDI teeth) assigned to a patient"},
    {"get_document_taxonomy", "taxonomy:read", "Get the taxonomy node IDs assigned to a document"},
    {"create_taxonomy_node", "taxonomy:write", "Create a taxonomy node under a parent"},
    {"rename_taxonomy_node", "taxonomy:write", "Rename a taxonomy node"},
    {"set_taxonomy_node_fdi", "taxonomy:write",
     "Enable or disable FDI tooth capture for a taxonomy node"},
    {"move_taxonomy_node", "taxonomy:write", "Reparent a taxonomy node (within the same root)"},
    {"reorder_taxonomy_nodes", "taxonomy:write", "Reorder the children under a taxonomy parent"},
    {"delete_taxonomy_node", "taxonomy:write",
     "Delete a taxonomy node and its subtree (blocked if assigned)"},
    {"set_patient_taxonomy", "taxonomy:write", "Replace all of a patient's taxonomy assignments"},
    {"set_document_taxonomy", "taxonomy:write", "Replace all of a document's taxonomy assignments"},
    {"list_backups", "backup:read", "List available backups"},
    {"create_backup", "backup:create", "Create a full backup of the database and files"},
    {"transform_images", "documents:edit",
     "Rotate and/or flip one or more document images in place (destructive; the pristine original "
     "is backed up once automatically)"},
    {"list_scenarios", "scenarios:read", "List all import-scenario templates"},
    {"get_scenario", "scenarios:read", "Get an import-scenario template by ID"},
    {"create_scenario", "scenarios:write", "Create an import-scenario template"},
    {"update_scenario", "scenarios:write", "Update an import-scenario template"},
    {"delete_scenario", "scenarios:write", "Delete an import-scenario template"},
    {"import_with_scenario", "documents:import",
     "Import files into a patient, applying an import-scenario template's rotation/flip/tags per "
     "position"},
    {"search_audit_log", "app_audit:read", "Search the app-wide user-action audit log"},
}};

const McpToolEntry* find_tool(std::string_view name) noexcept {
  for (const McpToolEntry& entry : kMcpToolTable) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

namespace {

using nlohmann::json;

constexpr char kNotViaMcp[] = "not available through MCP";

json typed(const char* type, const char* description) {
  return json{{"type", type}, {"description", description}};
}
json text(const char* description) { return typed("string", description); }
json integer(const char* description) { return typed("integer", description); }
json boolean(const char* description) { return typed("boolean", description); }
// A field that may be sent as null to clear what is stored.
json clearable(const char* description) {
  return json{{"type", json::array({"string", "null"})}, {"description", description}};
}
json array_of(json items, const char* description) {
  return json{{"type", "array"}, {"items", std::move(items)}, {"description", description}};
}
json texts(const char* description) { return array_of(json{{"type", "string"}}, description); }
json text_groups(const char* description) {
  return array_of(json{{"type", "array"}, {"items", json{{"type", "string"}}}}, description);
}
json described(const char* description) { return json{{"description", description}}; }

json object(json properties, std::initializer_list<const char*> required = {},
            const char* description = nullptr) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) schema["required"] = json::array();
  for (const char* name : required) schema["required"].push_back(name);
  if (description != nullptr) schema["description"] = description;
  return schema;
}

json no_arguments() { return object(json::object()); }

json patient_id_only(const char* description) {
  return object({{"id", text(description)}}, {"id"});
}

json position_items() {
  json position = object(
      {{"rotation", integer("Rotation in degrees (0/90/180/270)")},
       {"flipHorizontal", json{{"type", "boolean"}}},
       {"flipVertical", json{{"type", "boolean"}}},
       {"nodeIds", texts("Document-scope taxonomy node IDs auto-applied at this position (the "
                         "full selected path)")}},
      {"rotation", "flipHorizontal", "flipVertical", "nodeIds"});
  return position;
}

json search_documents_schema() {
  return object(
      {
          {"phone", described(kNotViaMcp)},
          {"email", described(kNotViaMcp)},
          {"customFieldFilters", described(kNotViaMcp)},
          {"patientName", text("Filter by patient name (partial match)")},
          {"patientTagIds", texts(kNotViaMcp)},
          {"documentTypeTagIds", texts("Document-type tag IDs (OR-ed)")},
          {"documentTypeTagGroups",
           text_groups("DNF filter: outer groups OR-ed, tags within a group AND-ed")},
          {"patientTaxonomyNodeIds", texts(kNotViaMcp)},
          {"documentTaxonomyNodeIds",
           texts("Document taxonomy node IDs to INCLUDE (descendant-expanding, OR-ed)")},
          {"patientTaxonomyNodeGroups", text_groups(kNotViaMcp)},
          {"documentTaxonomyNodeGroups",
           text_groups("Document taxonomy DNF: outer groups OR-ed, descendant-expanding nodes "
                       "within a group AND-ed. Overrides documentTaxonomyNodeIds when "
                       "non-empty.")},
          {"patientTaxonomyNodeNotIds", texts(kNotViaMcp)},
          {"documentTaxonomyNodeNotIds",
           texts("Document taxonomy node IDs to EXCLUDE (NOT, descendant-expanding): a document "
                 "carrying any of these (or a descendant) is removed from the results")},
          {"dateFrom", text("Start date filter (YYYY-MM-DD)")},
          {"dateTo", text("End date filter (YYYY-MM-DD)")},
          {"dobFrom", text("Patient born on or after this date of birth (YYYY-MM-DD, inclusive). "
                           "Requires patients:read as well: the result omits birth dates")},
          {"dobTo", text("Patient born on or before this date of birth (YYYY-MM-DD, inclusive). "
                         "Requires patients:read as well")},
          {"ageMin", integer("Patient is at least this many whole years old today (inclusive, "
                             "0-150). Requires patients:read as well")},
          {"ageMax", integer("Patient is at most this many whole years old today (inclusive, "
                             "0-150). Requires patients:read as well")},
          {"patientTaxonomyExpr", typed("object", kNotViaMcp)},
          {"documentTaxonomyExpr",
           typed("object",
                 "A taxonomy filter EXPRESSION for the DOCUMENT tree (contract v15). Nodes: "
                 "{kind:'tag',id:string}, {kind:'and',items:array}, {kind:'or',items:array}, "
                 "{kind:'not',item:object}. Maximum depth 8 and 64 leaves. A request carrying "
                 "this AND ANY of documentTaxonomyNodeGroups, documentTaxonomyNodeIds or "
                 "documentTaxonomyNodeNotIds is REFUSED with a validation error - send the "
                 "expression alone, or the legacy fields alone, never both for this tree. On "
                 "THIS tool the expression is evaluated PER DOCUMENT: a tag leaf means 'this "
                 "file carries the node', so an AND of two tags asks for one file carrying "
                 "both.")},
      },
      {},
      "Filter model: the INCLUDE filters select a positive set (taxonomy node ids/groups are "
      "descendant-expanding); when NO include filter is given the positive set defaults to ALL "
      "documents. The NOT/exclude filters are then SUBTRACTED. So an exclude-only request (e.g. "
      "documentTaxonomyNodeNotIds with nothing else) returns every document EXCEPT those "
      "carrying the excluded node or a descendant.");
}

json schema_of(std::string_view name) {
  // Patient tools.
  if (name == "search_patients") {
    return object({{"query", text("Search term (name or partial name). Empty or omitted returns "
                                  "all patients. Results capped at 100.")}},
                  {},
                  "Search patient names. Contact, custom-field and patient tag/taxonomy filters "
                  "are not available through MCP.");
  }
  if (name == "get_patient" || name == "delete_patient") return patient_id_only("Patient UUID");
  if (name == "create_patient") {
    return object({{"firstName", text("Patient first name")},
                   {"lastName", text("Patient last name")},
                   {"dateOfBirth", text("Date of birth (YYYY-MM-DD)")},
                   {"gender", text("Patient gender")},
                   {"phone", text("Phone number")},
                   {"email", text("Email address")},
                   {"address", text("Postal address")},
                   {"referringPractitioner", text("Name of referring practitioner")},
                   {"notes", text("Clinical notes")},
                   {"insuranceId", text("Insurance ID")}},
                  {"firstName", "lastName", "dateOfBirth"});
  }
  if (name == "update_patient") {
    return object(
        {{"id", text("Patient UUID")},
         {"firstName", text("Updated first name")},
         {"lastName", text("Updated last name")},
         {"dateOfBirth", text("Updated date of birth (YYYY-MM-DD)")},
         {"gender", clearable("Updated gender (null to clear)")},
         {"phone", clearable("Updated phone (null to clear)")},
         {"email", clearable("Updated email (null to clear)")},
         {"address", clearable("Updated address (null to clear)")},
         {"referringPractitioner", clearable("Updated referring practitioner (null to clear)")},
         {"notes", clearable("Updated clinical notes (null to clear)")},
         {"insuranceId", clearable("Updated insurance ID (null to clear)")}},
        {"id"});
  }
  // Document tools.
  if (name == "list_documents") {
    return object({{"patientId", text("Patient UUID")}}, {"patientId"});
  }
  if (name == "get_document" || name == "delete_document" || name == "open_document") {
    return patient_id_only("Document UUID");
  }
  if (name == "import_document") {
    return object({{"patientId", text("Patient UUID")},
                   {"filePath", text("Absolute path to the file to import")}},
                  {"patientId", "filePath"});
  }
  if (name == "update_document_metadata") {
    return object({{"id", text("Document UUID")},
                   {"notes", clearable("Updated document notes (null to clear)")},
                   {"documentDate", text("Updated document date (YYYY-MM-DD or ISO 8601)")}},
                  {"id"});
  }
  if (name == "export_document") {
    return object({{"id", text("Document UUID")},
                   {"destinationPath", text("Absolute path for the exported file")}},
                  {"id", "destinationPath"});
  }
  if (name == "import_documents") {
    return object({{"patientId", text("Patient UUID")},
                   {"filePaths", texts("Absolute paths of files to import")},
                   {"tagIds", texts("Optional tag IDs to assign to all imported documents")}},
                  {"patientId", "filePaths"});
  }
  if (name == "export_documents") {
    return object({{"ids", texts("Document UUIDs to export")},
                   {"destinationDir", text("Absolute path to an existing destination directory")}},
                  {"ids", "destinationDir"});
  }
  if (name == "transform_images") {
    json rotation = integer("Clockwise rotation in degrees");
    rotation["enum"] = json::array({0, 90, 180, 270});
    return object(
        {{"patientId", text("Patient UUID (must own the documents)")},
         {"documentIds", texts("Document UUIDs to transform (non-image documents are skipped)")},
         {"rotation", std::move(rotation)},
         {"flipHorizontal", boolean("Mirror left-right")},
         {"flipVertical", boolean("Mirror top-bottom")}},
        {"patientId", "documentIds", "rotation", "flipHorizontal", "flipVertical"});
  }
  if (name == "search_documents") return search_documents_schema();
  // Tag tools.
  if (name == "list_tags") return object({{"tagType", text("Tag type to list")}}, {"tagType"});
  if (name == "get_document_tags" || name == "get_document_taxonomy") {
    return object({{"documentId", text("Document UUID")}}, {"documentId"});
  }
  if (name == "list_patient_tags" || name == "get_patient_taxonomy") {
    return object({{"patientId", text("Patient UUID")}}, {"patientId"});
  }
  if (name == "create_tag") {
    return object({{"name", text("Tag name")}, {"tagType", text("Tag type")}}, {"name", "tagType"});
  }
  if (name == "assign_document_tags") {
    return object({{"documentId", text("Document UUID")},
                   {"tagIds", texts("Full replacement set of tag IDs (pass [] to clear)")}},
                  {"documentId", "tagIds"});
  }
  if (name == "assign_patient_tags") {
    return object({{"patientId", text("Patient UUID")},
                   {"tagIds", texts("Full replacement set of tag IDs (pass [] to clear)")}},
                  {"patientId", "tagIds"});
  }
  // Taxonomy tools.
  if (name == "get_taxonomy_tree" || name == "list_backups" || name == "create_backup" ||
      name == "list_scenarios") {
    return no_arguments();
  }
  if (name == "create_taxonomy_node") {
    return object(
        {{"parentId", text("Parent node UUID (child inherits the parent's root)")},
         {"name", text("Node name")},
         {"fdiEnabled", boolean("Whether tagging with this node captures FDI tooth numbers")}},
        {"parentId", "name", "fdiEnabled"});
  }
  if (name == "rename_taxonomy_node") {
    return object({{"id", text("Node UUID")}, {"newName", text("New node name")}},
                  {"id", "newName"});
  }
  if (name == "set_taxonomy_node_fdi") {
    return object(
        {{"id", text("Node UUID")}, {"enabled", boolean("Enable or disable FDI tooth capture")}},
        {"id", "enabled"});
  }
  if (name == "move_taxonomy_node") {
    return object({{"id", text("Node UUID to move")},
                   {"newParentId", text("New parent node UUID (same root; cycles rejected)")}},
                  {"id", "newParentId"});
  }
  if (name == "reorder_taxonomy_nodes") {
    return object({{"parentId", text("Parent node UUID")},
                   {"orderedIds", texts("Child node UUIDs in the desired order")}},
                  {"parentId", "orderedIds"});
  }
  if (name == "delete_taxonomy_node") {
    return object({{"id", text("Node UUID (subtree deleted; blocked if assigned)")}}, {"id"});
  }
  if (name == "set_patient_taxonomy") {
    json selection = object({{"nodeId", text("Taxonomy node UUID")},
                             {"teeth", array_of(json{{"type", "integer"}},
                                                "FDI tooth numbers (empty for non-FDI nodes)")}},
                            {"nodeId"});
    return object({{"patientId", text("Patient UUID")},
                   {"selections", array_of(std::move(selection),
                                           "Full replacement set of node selections (pass [] "
                                           "to clear)")}},
                  {"patientId", "selections"});
  }
  if (name == "set_document_taxonomy") {
    return object(
        {{"documentId", text("Document UUID")},
         {"nodeIds", texts("Full replacement set of taxonomy node UUIDs (pass [] to clear)")}},
        {"documentId", "nodeIds"});
  }
  // Audit tools.
  if (name == "query_audit_log") {
    json result = text("Filter by result type");
    result["enum"] = json::array({"success", "permission_denied", "error"});
    return object({{"startDate", text("Start date filter (ISO 8601, e.g. 2026-01-01T00:00:00Z)")},
                   {"endDate", text("End date filter (ISO 8601)")},
                   {"toolName", text("Filter by tool name (e.g. search_patients)")},
                   {"result", std::move(result)},
                   {"limit", integer("Max entries to return (default 50, max 100)")},
                   {"offset", integer("Number of entries to skip (for pagination)")}});
  }
  if (name == "search_audit_log") {
    json limit = integer("Max rows to return (default 1000, max 1000)");
    limit["minimum"] = 1;
    limit["maximum"] = 1000;
    return object({{"userId", text("Filter by user ID")},
                   {"patientId", text("Filter by patient ID")},
                   {"action", text("Filter by action (e.g. create, update, delete, import)")},
                   {"dateFrom", text("Start date filter (ISO 8601)")},
                   {"dateTo", text("End date filter (ISO 8601)")},
                   {"limit", std::move(limit)},
                   {"offset", integer("Rows to skip (for pagination)")}});
  }
  // Scenario tools.
  if (name == "get_scenario" || name == "delete_scenario") {
    return object({{"id", text("Scenario UUID")}}, {"id"});
  }
  if (name == "create_scenario") {
    return object({{"name", text("Scenario name")},
                   {"positions",
                    array_of(position_items(),
                             "Ordered positions; each defines a rotation/flip and document-scope "
                             "taxonomy nodes auto-applied to the document imported at that "
                             "position")}},
                  {"name", "positions"});
  }
  if (name == "update_scenario") {
    return object(
        {{"id", text("Scenario UUID")},
         {"name", text("Scenario name")},
         {"positions", array_of(position_items(), "Full replacement set of ordered positions")}},
        {"id", "name", "positions"});
  }
  if (name == "import_with_scenario") {
    return object({{"patientId", text("Patient UUID")},
                   {"scenarioId", text("Scenario UUID")},
                   {"filePaths", texts("Absolute paths of files to import")},
                   {"startPosition", integer("Zero-based position index to start at (default 0)")}},
                  {"patientId", "scenarioId", "filePaths"});
  }
  return json::object();
}

}  // namespace

nlohmann::json tool_schemas(std::string_view name) { return schema_of(name); }

}  // namespace keldrin::mcp_server
