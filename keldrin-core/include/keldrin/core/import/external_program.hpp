#pragma once
// The rules that make a configured external program safe to start: the check of its path,
// the splitting of its argument template and the tokens in it, and the context-file entry
// of one staged file. The program is started directly with an argument list
// (platform::spawn_program), never through a shell, so programs that would run their
// arguments as commands (shells, interpreters) are refused. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keldrin::import {

inline constexpr std::size_t kMaxProgramPathChars = 1024;
inline constexpr std::size_t kMaxArgumentTemplateChars = 2000;
inline constexpr std::size_t kMaxProgramArguments = 64;

// Token numbers, in the order the refusal lists them.
enum class ProgramToken {
  Files = 0,
  Dir = 1,
  Context = 2,
  PatientId = 3,
  FirstName = 4,
  LastName = 5,
  Dob = 6
};

std::optional<ProgramToken> token_for_name(std::string_view name);
std::string_view token_name(ProgramToken token);

// One argument: literal texts and tokens in order; no parts is an empty argument.
using ArgumentPart = std::variant<std::string, ProgramToken>;
using ArgumentTemplate = std::vector<std::vector<ArgumentPart>>;

// The check this platform applies: on Linux an absolute path to a program file that is not a
// shell or interpreter; on Windows the drive or network path of an .exe.
void validate_external_program_path(std::string_view path);
// Each platform's rule, both available everywhere so either can be checked.
void validate_windows_program_path(std::string_view path);
void validate_linux_program_path(std::string_view path);

// Non-empty pieces of the text split at "\" and "/".
std::size_t count_path_components(std::string_view text);

// The template split into arguments: quotes group, \" is a literal quote. ValidationError.
std::vector<std::string> split_program_arguments(std::string_view text);

// split_program_arguments, then tokens; identity tokens only when `identity_allowed`.
ArgumentTemplate parse_argument_template(std::string_view text, bool identity_allowed);

// One staged file of the context file: {"path", "documentId", "mime"} in that order.
struct ContextFileEntry {
  std::string path;
  std::string document_id;
  std::string mime;
};
std::string context_file_entry_json(const ContextFileEntry& entry);

}  // namespace keldrin::import
