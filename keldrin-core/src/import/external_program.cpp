#include "keldrin/core/import/external_program.hpp"

#include <unicode/utf8.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "keldrin/core/app_error.hpp"

namespace keldrin::import {
namespace {

constexpr std::string_view kChooseWindows =
    "Choose the program's .exe file, with its full path (for example C:\\Program "
    "Files\\Viewer\\viewer.exe). Batch "
    "files, scripts and shortcuts cannot be used.";
constexpr std::string_view kChooseLinux =
    "Choose the program file, with its full path (for example /usr/bin/viewer). Scripts, shells "
    "and shortcuts cannot "
    "be used.";
constexpr std::string_view kShellRefusal =
    "A command shell or script host cannot be used as a program here: it would run the arguments "
    "as commands.";

// Code points of UTF-8 text; a broken sequence counts as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void common_checks(std::string_view path, std::string_view choose) {
  if (path.empty()) throw AppError::validation(std::string(choose));
  const auto cps = code_points(path);
  if (cps.size() > kMaxProgramPathChars)
    throw AppError::validation("The program path is longer than " +
                               std::to_string(kMaxProgramPathChars) + " characters.");
  if (std::any_of(cps.begin(), cps.end(), is_control))
    throw AppError::validation(std::string(choose));
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  if (space(path.front()) || space(path.back())) throw AppError::validation(std::string(choose));
}

void tail_checks(std::string_view path, std::string_view choose) {
  if (is_separator(path.back())) throw AppError::validation(std::string(choose));
  const auto parts = pieces(path);
  if (parts.empty()) throw AppError::validation(std::string(choose));
  for (const auto& p : parts)
    if (p == "." || p == "..") throw AppError::validation(std::string(choose));
}

}  // namespace

std::size_t count_path_components(std::string_view text) { return pieces(text).size(); }

void validate_windows_program_path(std::string_view p) {
  common_checks(p, kChooseWindows);
  const bool drive = p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) &&
                     p[1] == ':' && is_separator(p[2]) && static_cast<unsigned char>(p[0]) < 128;
  const bool network =
      p.size() >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/'));
  if (!drive && !network) throw AppError::validation(std::string(kChooseWindows));
  if (network) {
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && p[3] == p[0])
      throw AppError::validation(std::string(kChooseWindows));
    if (count_path_components(p.substr(2)) < 3)
      throw AppError::validation(std::string(kChooseWindows));
  }
  tail_checks(p, kChooseWindows);
  const std::string file = ascii_lower(pieces(p).back());
  if (file.size() <= 4 || file.substr(file.size() - 4) != ".exe" || file[file.size() - 5] == ' ')
    throw AppError::validation(std::string(kChooseWindows));
  static constexpr std::array<std::string_view, 15> kShells = {
      "cmd.exe",      "wsl.exe",      "sh.exe",       "wt.exe",         "bash.exe",
      "pwsh.exe",     "mshta.exe",    "wscript.exe",  "cscript.exe",    "conhost.exe",
      "rundll32.exe", "regsvr32.exe", "forfiles.exe", "powershell.exe", "powershell_ise.exe"};
  if (std::find(kShells.begin(), kShells.end(), file) != kShells.end())
    throw AppError::validation(std::string(kShellRefusal));
}

void validate_linux_program_path(std::string_view p) {
  common_checks(p, kChooseLinux);
  // Absolute, and only "/" separates: a backslash is an ordinary character here, but one in a
  // program path is a sign of a pasted Windows path.
  if (p.front() != '/' || p.find('\\') != std::string_view::npos)
    throw AppError::validation(std::string(kChooseLinux));
  tail_checks(p, kChooseLinux);
  const std::string file = ascii_lower(pieces(p).back());
  // Scripts and desktop shortcuts: their interpreter would decide what runs.
  static constexpr std::array<std::string_view, 12> kScriptSuffixes = {
      ".sh", ".bash", ".zsh", ".py",  ".pl",      ".rb",
      ".js", ".php",  ".lua", ".tcl", ".desktop", ".command"};
  for (const auto suffix : kScriptSuffixes)
    if (file.size() >= suffix.size() &&
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      throw AppError::validation(std::string(kChooseLinux));
  // Shells, interpreters and launchers that run their arguments as commands or code. Versioned
  // names (python3.11, perl5.36) are caught by their stem.
  static constexpr std::array<std::string_view, 33> kShells = {
      "sh",     "bash",    "dash", "zsh",    "ksh",       "mksh",    "csh",    "tcsh",   "fish",
      "ash",    "busybox", "env",  "sudo",   "su",        "doas",    "pkexec", "xargs",  "nohup",
      "setsid", "timeout", "nice", "python", "perl",      "ruby",    "node",   "nodejs", "php",
      "lua",    "tclsh",   "wish", "pwsh",   "osascript", "xdg-open"};
  std::string stem = file;
  while (!stem.empty() &&
         (std::isdigit(static_cast<unsigned char>(stem.back())) || stem.back() == '.'))
    stem.pop_back();
  for (const auto shell : kShells)
    if (file == shell || stem == shell) throw AppError::validation(std::string(kShellRefusal));
}

void validate_external_program_path(std::string_view path) {
#ifdef _WIN32
  validate_windows_program_path(path);
#else
  validate_linux_program_path(path);
#endif
}

std::optional<ProgramToken> token_for_name(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "files", "dir", "context", "patientId", "firstName", "lastName", "dob"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<ProgramToken>(i);
  return std::nullopt;
}

std::string_view token_name(ProgramToken token) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "files", "dir", "context", "patientId", "firstName", "lastName", "dob"};
  return kNames[static_cast<std::size_t>(token)];
}

std::vector<std::string> split_program_arguments(std::string_view text) {
  const auto cps = code_points(text);
  if (cps.size() > kMaxArgumentTemplateChars)
    throw AppError::validation("The arguments are longer than " +
                               std::to_string(kMaxArgumentTemplateChars) + " characters.");
  std::vector<std::string> out;
  std::string current;
  bool present = false, quoted = false;
  auto push_cp = [&](char32_t c) {
    char buf[4];
    std::int32_t len = 0;
    // Code points come from our own decoder, so the append cannot fail; the flag is required.
    [[maybe_unused]] UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
    current.append(buf, static_cast<std::size_t>(len));
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'"') {
      quoted = !quoted;
      present = true;
    } else if (c == U'\\' && i + 1 < cps.size() && cps[i + 1] == U'"') {
      current.push_back('"');
      present = true;
      ++i;
    } else if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') {
      if (quoted) {
        push_cp(c);
      } else {
        if (present) out.push_back(std::move(current));
        current.clear();
        present = false;
      }
    } else if (is_control(c)) {
      throw AppError::validation("The arguments contain a control character.");
    } else {
      push_cp(c);
      present = true;
    }
  }
  if (quoted)
    throw AppError::validation(
        "The arguments have a quote (\") that is never closed. Close it, or write \\\" for a "
        "literal quote.");
  if (present) out.push_back(std::move(current));
  if (out.size() > kMaxProgramArguments)
    throw AppError::validation("The arguments split into more than " +
                               std::to_string(kMaxProgramArguments) + " parts.");
  return out;
}

ArgumentTemplate parse_argument_template(std::string_view text, bool identity_allowed) {
  ArgumentTemplate result;
  for (const std::string& arg : split_program_arguments(text)) {
    std::vector<ArgumentPart> parts;
    auto literal = [&](std::string_view s) {
      if (!parts.empty() && std::holds_alternative<std::string>(parts.back()))
        std::get<std::string>(parts.back()).append(s);
      else
        parts.emplace_back(std::string(s));
    };
    std::size_t i = 0;
    while (i < arg.size()) {
      if (arg[i] == '{' && i + 1 < arg.size() &&
          std::isalpha(static_cast<unsigned char>(arg[i + 1])) &&
          static_cast<unsigned char>(arg[i + 1]) < 128) {
        std::size_t j = i + 1;
        while (j < arg.size() && static_cast<unsigned char>(arg[j]) < 128 &&
               std::isalnum(static_cast<unsigned char>(arg[j])))
          ++j;
        if (j < arg.size() && arg[j] == '}') {
          const std::string_view name = std::string_view(arg).substr(i + 1, j - i - 1);
          const auto token = token_for_name(name);
          if (!token) {
            std::string list;
            for (int t = 0; t < 7; ++t) {
              if (t > 0) list += ", ";
              list += "{" + std::string(token_name(static_cast<ProgramToken>(t))) + "}";
            }
            throw AppError::validation("Unknown token {" + std::string(name.substr(0, 32)) +
                                       "}. The tokens are " + list + ".");
          }
          parts.emplace_back(*token);
          i = j + 1;
          continue;
        }
      }
      literal(std::string_view(arg).substr(i, 1));
      ++i;
    }
    const bool has_files = std::any_of(parts.begin(), parts.end(), [](const ArgumentPart& p) {
      return std::holds_alternative<ProgramToken>(p) &&
             std::get<ProgramToken>(p) == ProgramToken::Files;
    });
    if (has_files && parts.size() != 1)
      throw AppError::validation(
          "{files} must be an argument on its own (separated by spaces), because it becomes one "
          "argument per "
          "document.");
    if (!identity_allowed) {
      for (const ArgumentPart& p : parts) {
        if (!std::holds_alternative<ProgramToken>(p)) continue;
        const ProgramToken t = std::get<ProgramToken>(p);
        if (t == ProgramToken::FirstName || t == ProgramToken::LastName || t == ProgramToken::Dob)
          throw AppError::validation(
              "{" + std::string(token_name(t)) +
              "} sends the patient's identity. Turn on \"Send the patient's name and date "
              "of birth\" for this program, or remove the token.");
      }
    }
    result.push_back(std::move(parts));
  }
  return result;
}

std::string context_file_entry_json(const ContextFileEntry& entry) {
  nlohmann::ordered_json j;
  j["path"] = entry.path;
  j["documentId"] = entry.document_id;
  j["mime"] = entry.mime;
  return j.dump();
}

}  // namespace keldrin::import
