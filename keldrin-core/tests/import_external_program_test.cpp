#include "keldrin/core/import/external_program.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/process.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::import {
namespace {

using keldrin::testing::error_of;

constexpr const char* kChooseWindows =
    "Choose the program's .exe file, with its full path (for example C:\\Program "
    "Files\\Viewer\\viewer.exe). Batch "
    "files, scripts and shortcuts cannot be used.";
constexpr const char* kChooseLinux =
    "Choose the program file, with its full path (for example /usr/bin/viewer). Scripts, shells "
    "and shortcuts cannot "
    "be used.";
constexpr const char* kShell =
    "A command shell or script host cannot be used as a program here: it would run the arguments "
    "as commands.";

std::string message_of(void (*check)(std::string_view), const std::string& path) {
  try {
    check(path);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
    return e.message();
  }
  return "";
}

TEST(ExternalProgramPath, WindowsRules) {
  struct Case {
    std::string path;
    std::string message;  // empty: accepted
  } cases[] = {
      {"C:\\Program Files\\Viewer\\viewer.exe", ""},
      {"c:/tools/x.exe", ""},
      {"\\\\server\\share\\viewer.exe", ""},
      {"viewer.exe", kChooseWindows},
      {"C:viewer.exe", kChooseWindows},
      {"\\\\?\\C:\\viewer.exe", kChooseWindows},
      {"\\\\server\\viewer.exe", kChooseWindows},
      {"C:\\Windows\\System32\\CMD.EXE", kShell},
      {"C:\\tools\\..\\x.exe", kChooseWindows},
      {"C:\\tools\\viewer .exe", kChooseWindows},
      {"C:\\tools\\viewer.exe ", kChooseWindows},
      {"C:\\tools\\run.bat", kChooseWindows},
      {"C:\\tools\\", kChooseWindows},
      {"", kChooseWindows},
      {"C:\\" + std::string(1030, 'a') + ".exe",
       "The program path is longer than 1024 characters."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(validate_windows_program_path, c.path), c.message) << c.path;
}

TEST(ExternalProgramPath, LinuxRulesRefuseShellsInterpretersAndScripts) {
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/usr/bin/viewer", ""},
      {"/opt/Ceph Tool/bin/ceph-view", ""},
      {"viewer", kChooseLinux},
      {"./viewer", kChooseLinux},
      {"/usr/bin/../bin/viewer", kChooseLinux},
      {"/usr/bin/", kChooseLinux},
      {" /usr/bin/viewer", kChooseLinux},
      {"/usr/bin/vie\x01wer", kChooseLinux},
      {"C:\\tools\\x.exe", kChooseLinux},
      {"/home/u/start.sh", kChooseLinux},
      {"/usr/share/applications/viewer.desktop", kChooseLinux},
      {"/bin/sh", kShell},
      {"/usr/bin/BASH", kShell},
      {"/usr/bin/python3.11", kShell},
      {"/usr/bin/env", kShell},
      {"/usr/bin/perl5.36", kShell},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(validate_linux_program_path, c.path), c.message) << c.path;
}

TEST(ArgumentTemplate, SplitsLikeACommandLineWithoutAShell) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
  } cases[] = {
      {"--open {files} --dir \"{dir}\"", {"--open", "{files}", "--dir", "{dir}"}},
      {"\"two words\" third", {"two words", "third"}},
      {"\"\"", {""}},
      {"a\\\"b", {"a\"b"}},
      {"  a   b  ", {"a", "b"}},
      {"x\\y", {"x\\y"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_program_arguments(c.text), c.args) << c.text;
}

TEST(ArgumentTemplate, RefusalsSayWhatToFix) {
  std::string many, enough;
  for (int i = 0; i < 65; ++i) many += "a ";
  for (int i = 0; i < 64; ++i) enough += "a ";
  EXPECT_EQ(split_program_arguments(enough).size(), 64u);
  struct Case {
    std::string text;
    bool identity;
    std::string message;
  } cases[] = {
      {many, true, "The arguments split into more than 64 parts."},
      {"\"open", true,
       "The arguments have a quote (\") that is never closed. Close it, or write \\\" for a "
       "literal quote."},
      {"a\x07", true, "The arguments contain a control character."},
      {std::string(2001, 'a'), true, "The arguments are longer than 2000 characters."},
      {"x{files}", true,
       "{files} must be an argument on its own (separated by spaces), because it becomes one "
       "argument per document."},
      {"{Files}", true,
       "Unknown token {Files}. The tokens are {files}, {dir}, {context}, {patientId}, {firstName}, "
       "{lastName}, {dob}."},
      {"--name={firstName}", false,
       "{firstName} sends the patient's identity. Turn on \"Send the patient's name and date of "
       "birth\" for this "
       "program, or remove the token."},
  };
  for (const auto& c : cases) {
    const AppError e = error_of([&] { parse_argument_template(c.text, c.identity); });
    EXPECT_EQ(e.message(), c.message) << c.text;
  }
}

TEST(ArgumentTemplate, TokensAndLiteralsAreSeparated) {
  const ArgumentTemplate t =
      parse_argument_template("--id={patientId}x {1} { {dir} {files}", false);
  ASSERT_EQ(t.size(), 5u);
  ASSERT_EQ(t[0].size(), 3u);
  EXPECT_EQ(std::get<std::string>(t[0][0]), "--id=");
  EXPECT_EQ(std::get<ProgramToken>(t[0][1]), ProgramToken::PatientId);
  EXPECT_EQ(std::get<std::string>(t[0][2]), "x");
  EXPECT_EQ(std::get<std::string>(t[1][0]), "{1}");  // a brace before a digit is literal text
  EXPECT_EQ(std::get<std::string>(t[2][0]), "{");
  EXPECT_EQ(std::get<ProgramToken>(t[3][0]), ProgramToken::Dir);
  EXPECT_EQ(std::get<ProgramToken>(t[4][0]), ProgramToken::Files);
  EXPECT_EQ(context_file_entry_json({"/tmp/a b.jpg", "d1", "image/jpeg"}),
            R"({"path":"/tmp/a b.jpg","documentId":"d1","mime":"image/jpeg"})");
}

TEST(SpawnProgram, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  keldrin::testing::TempDir dir("keldrin-spawn");
  const std::string tricky = (dir.path() / "a; touch pwned").string();
  const int pid =
      platform::spawn_program("/usr/bin/touch", {tricky, (dir.path() / "$(touch x)").string()});
  EXPECT_EQ(platform::wait_for_program(pid), 0);
  EXPECT_TRUE(std::filesystem::exists(tricky));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "$(touch x)"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_EQ(error_of([] { platform::spawn_program("touch", {}); }).kind(), ErrorKind::IoError);
  EXPECT_EQ(
      error_of([&] { platform::spawn_program((dir.path() / "missing").string(), {}); }).kind(),
      ErrorKind::IoError);
}

}  // namespace
}  // namespace keldrin::import
