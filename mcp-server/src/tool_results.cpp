#include "tool_results.hpp"

#include <charconv>
#include <set>

#include "keldrin/core/service/image_batch_text.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

using service::kBatchFailedPart;
using service::kBatchFirstErrorPart;
using service::kBatchIdSeparator;
using service::kBatchTransformedPart;
constexpr std::string_view kBatchPrefix = service::kBatchTransformPrefix;
constexpr std::string_view kGuidance =
    "Do not rerun the whole batch. Reload and inspect only the listed documents; retry only "
    "those confirmed unchanged.";

// A decimal number written exactly as it would be written back: digits only, no sign, no
// leading zero, within 64 unsigned bits.
std::optional<std::uint64_t> canonical_count(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool split_at(std::string_view text, std::string_view separator, std::string_view& before,
              std::string_view& after) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return false;
  before = text.substr(0, at);
  after = text.substr(at + separator.size());
  return true;
}

std::string_view up_to(std::string_view text, char stop) {
  const std::size_t at = text.find(stop);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

}  // namespace

ProtocolError tool_not_available() {
  return ProtocolError{kInvalidRequest, std::string(kToolNotAvailable)};
}

nlohmann::ordered_json tool_result_json(const ToolResult& result) {
  nlohmann::ordered_json item;
  item["type"] = "text";
  item["text"] = result.text;
  nlohmann::ordered_json out;
  out["content"] = nlohmann::ordered_json::array({std::move(item)});
  out["isError"] = result.is_error;
  return out;
}

ToolResult json_text_result(const json& value) {
  try {
    return ToolResult{value.dump(), false};
  } catch (const json::exception& error) {
    throw AppError::io(std::string("Serialization error: ") + error.what());
  }
}

bool truncate_taxonomy_tree(std::vector<records::TaxNode>& roots, std::size_t& budget) {
  bool truncated = false;
  std::size_t kept = 0;
  for (; kept < roots.size(); ++kept) {
    if (budget == 0) {
      truncated = true;
      break;
    }
    --budget;
    if (truncate_taxonomy_tree(roots[kept].children, budget)) truncated = true;
  }
  roots.erase(roots.begin() + static_cast<std::ptrdiff_t>(kept), roots.end());
  return truncated;
}

json acknowledgement(std::string_view id) {
  json ack = json::object();
  ack["id"] = std::string(id);
  ack["updated"] = true;
  return ack;
}

std::optional<std::string> batch_transform_outcome(std::string_view rest, const json* arguments) {
  std::string_view before;
  std::string_view after;
  if (!split_at(rest, kBatchTransformedPart, before, after)) return std::nullopt;
  const std::optional<std::uint64_t> transformed = canonical_count(before);
  if (!transformed) return std::nullopt;
  if (!split_at(after, kBatchFailedPart, before, after)) return std::nullopt;
  const std::optional<std::uint64_t> failed = canonical_count(before);
  if (!failed || *failed < 1) return std::nullopt;
  std::string_view id_list;
  std::string_view first_error;
  if (!split_at(after, kBatchFirstErrorPart, id_list, first_error) || first_error.empty()) {
    return std::nullopt;
  }

  if (arguments == nullptr || !arguments->is_object()) return std::nullopt;
  const auto requested_field = arguments->find("documentIds");
  if (requested_field == arguments->end() || !requested_field->is_array() ||
      requested_field->empty()) {
    return std::nullopt;
  }
  std::set<std::string> requested;
  for (const json& element : *requested_field) {
    if (!element.is_string()) return std::nullopt;
    std::optional<std::string> id = util::canonical_uuid(element.get<std::string>());
    if (!id || !requested.insert(std::move(*id)).second) return std::nullopt;
  }

  std::vector<std::string> failed_ids;
  std::set<std::string> seen;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = id_list.find(kBatchIdSeparator, start);
    const std::string_view piece = id_list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!util::is_canonical_uuid(piece)) return std::nullopt;
    std::string id(piece);
    if (requested.count(id) == 0 || !seen.insert(id).second) return std::nullopt;
    failed_ids.push_back(std::move(id));
    if (comma == std::string_view::npos) break;
    start = comma + kBatchIdSeparator.size();
  }
  if (failed_ids.size() != *failed) return std::nullopt;
  if (*transformed > requested.size() || *failed > requested.size() - *transformed) {
    return std::nullopt;
  }

  json outcome = json::object();
  outcome["confirmedModified"] = *transformed;
  outcome["failedOrIndeterminateDocumentIds"] = failed_ids;
  outcome["guidance"] = kGuidance;
  outcome["status"] = "partial_error";
  try {
    return outcome.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

ToolResult tool_error_result(std::string_view tool_name, const json* arguments,
                             const AppError& error) {
  const std::string& message = error.message();
  if (tool_name == "transform_images" && error.kind() == ErrorKind::IoError &&
      std::string_view(message).substr(0, kBatchPrefix.size()) == kBatchPrefix) {
    if (auto outcome = batch_transform_outcome(
            std::string_view(message).substr(kBatchPrefix.size()), arguments)) {
      return ToolResult{std::move(*outcome), true};
    }
  }
  std::string text;
  switch (error.kind()) {
    case ErrorKind::NotFound:
      // The part after the colon is usually the identifier the assistant sent.
      text = util::trim_white_space(up_to(message, ':'));
      break;
    case ErrorKind::ValidationError:
      text = message;
      break;
    case ErrorKind::Conflict:
      text = util::trim_white_space(up_to(message, '.'));
      break;
    case ErrorKind::ExecutionBlocked:
      text = error.text();
      break;
    default:
      text = "Internal error";
      break;
  }
  return ToolResult{std::move(text), true};
}

}  // namespace keldrin::mcp_server
