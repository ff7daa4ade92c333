// The core's modules form one order of layers: a module includes its own headers and the
// public headers of the modules below it, never a module above it nor another module's
// private src/ headers. This test reads every include of src/ and include/ and refuses the
// ones that break the order, so a cycle never gets in unnoticed. The README's layout
// section states the same order; the test holds the two together.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace keldrin {
namespace {

namespace fs = std::filesystem;

// Bottom first. A new module takes its place here and in the README in the same change.
const std::vector<std::string> kLayerOrder = {
    "util",     "platform", "records",   "db",     "audit",   "config",    "auth",
    "patients", "taxonomy", "documents", "search", "storage", "templates", "jobs",
    "import",   "transfer", "service",   "api",    "mcp",
};

struct AllowedInclude {
  std::string from_module;
  std::string include;
};

// Exceptions to the order, each with its reason. None today.
const std::vector<AllowedInclude> kAllowedIncludes = {};

struct Violation {
  std::string file;  // relative to the core folder
  std::string include;
  std::string reason;

  bool operator==(const Violation&) const = default;
};

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files at the top of src/ and include/keldrin/core/ (the error type) sit in util's layer.
std::string module_of(const fs::path& relative_to_base) {
  const auto first = relative_to_base.begin();
  if (std::next(first) == relative_to_base.end()) return "util";
  return first->string();
}

class LayerCheck {
 public:
  LayerCheck(fs::path core, std::vector<std::string> order, std::vector<AllowedInclude> allowed)
      : core_(std::move(core)), order_(std::move(order)), allowed_(std::move(allowed)) {}

  std::vector<Violation> run() const {
    std::vector<Violation> found;
    for (const fs::path& base : {core_ / "src", core_ / "include" / "keldrin" / "core"}) {
      if (!fs::is_directory(base)) continue;
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(base)) {
        if (entry.is_regular_file() &&
            (entry.path().extension() == ".cpp" || entry.path().extension() == ".hpp")) {
          files.push_back(entry.path());
        }
      }
      std::sort(files.begin(), files.end());
      const bool is_public = base != core_ / "src";
      for (const fs::path& file : files) check_file(file, base, is_public, found);
    }
    return found;
  }

 private:
  std::ptrdiff_t layer(const std::string& module) const {
    const auto at = std::find(order_.begin(), order_.end(), module);
    return at == order_.end() ? -1 : at - order_.begin();
  }

  bool allowed(const std::string& module, const std::string& include) const {
    return std::any_of(allowed_.begin(), allowed_.end(), [&](const AllowedInclude& a) {
      return a.from_module == module && a.include == include;
    });
  }

  void check_file(const fs::path& file, const fs::path& base, bool is_public,
                  std::vector<Violation>& found) const {
    const std::string name = fs::relative(file, core_).generic_string();
    const std::string module = module_of(fs::relative(file, base));
    const std::ptrdiff_t own_layer = layer(module);
    if (own_layer < 0) {
      found.push_back({name, "", "module `" + module + "` has no place in the layer order"});
      return;
    }
    static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::istringstream lines(read_text(file));
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string include = match[2].str();
      const bool quoted = match[1].str() == "\"";
      if (include.starts_with("keldrin/core/")) {
        const std::string target =
            module_of(fs::path(include.substr(std::string_view("keldrin/core/").size())));
        const std::ptrdiff_t target_layer = layer(target);
        if (target_layer < 0) {
          found.push_back(
              {name, include, "module `" + target + "` has no place in the layer order"});
        } else if (target_layer > own_layer) {
          found.push_back(
              {name, include, "`" + module + "` includes `" + target + "`, a module above it"});
        }
        continue;
      }
      if (!quoted) continue;
      const std::string target = private_module(file, include);
      if (target.empty() || allowed(module, include)) continue;
      if (is_public) {
        found.push_back({name, include, "a public header includes a private one"});
      } else if (target != module) {
        found.push_back(
            {name, include, "`" + module + "` includes a private header of `" + target + "`"});
      }
    }
  }

  // The module whose src/ holds the quoted include, found beside the including file or from
  // src/ (generated headers are named the same way); empty when it lies elsewhere.
  std::string private_module(const fs::path& file, const std::string& include) const {
    const fs::path src = core_ / "src";
    fs::path resolved = (file.parent_path() / include).lexically_normal();
    if (!fs::exists(resolved)) resolved = (src / include).lexically_normal();
    const fs::path relative = resolved.lexically_relative(src);
    if (relative.empty() || *relative.begin() == "..") return {};
    if (!fs::exists(resolved) && layer(relative.begin()->string()) < 0) return {};
    return module_of(relative);
  }

  fs::path core_;
  std::vector<std::string> order_;
  std::vector<AllowedInclude> allowed_;
};

std::string describe(const std::vector<Violation>& violations) {
  std::string text;
  for (const Violation& v : violations) text += v.file + ": " + v.include + ": " + v.reason + "\n";
  return text;
}

TEST(ModuleLayers, TheCoreKeepsItsLayers) {
  const std::vector<Violation> violations =
      LayerCheck(KELDRIN_CORE_SOURCE_DIR, kLayerOrder, kAllowedIncludes).run();
  EXPECT_TRUE(violations.empty()) << describe(violations);
}

TEST(ModuleLayers, TheReadmeStatesTheSameOrder) {
  const std::string readme = read_text(fs::path(KELDRIN_CORE_SOURCE_DIR) / ".." / "README.md");
  const std::string marker = "Module layers, bottom first:";
  const auto at = readme.find(marker);
  ASSERT_NE(at, std::string::npos) << "the README's layout section no longer lists the layers";
  const auto end = readme.find(".\n", at);
  ASSERT_NE(end, std::string::npos);
  const std::string listed = readme.substr(at, end - at);
  std::vector<std::string> names;
  static const std::regex kName("`([a-z]+)`");
  for (auto it = std::sregex_iterator(listed.begin(), listed.end(), kName);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1].str());
  }
  EXPECT_EQ(names, kLayerOrder);
}

// A small tree per case, checked with a short order; each case plants one include.
TEST(ModuleLayers, RefusesIncludesThatBreakTheOrder) {
  const std::vector<std::string> order = {"util", "platform", "db", "patients", "storage"};
  const std::vector<AllowedInclude> allowed = {{"storage", "platform/unique_fd.hpp"}};
  struct Planted {
    std::string file;  // relative to the core folder
    std::string include;
  };
  struct Case {
    const char* what;
    std::vector<Planted> files;
    std::vector<Violation> expected;
  };
  const std::vector<Case> cases = {
      {"downward public include", {{"src/patients/p.cpp", "\"keldrin/core/db/pool.hpp\""}}, {}},
      {"the error type from util", {{"src/util/u.cpp", "<keldrin/core/app_error.hpp>"}}, {}},
      {"own private header, from src/ and beside the file",
       {{"src/db/a.cpp", "\"db/a_internal.hpp\""},
        {"src/db/b.cpp", "\"a_internal.hpp\""},
        {"src/db/a_internal.hpp", ""}},
       {}},
      {"include going up",
       {{"src/db/open.cpp", "\"keldrin/core/patients/patients.hpp\""}},
       {{"src/db/open.cpp", "keldrin/core/patients/patients.hpp",
         "`db` includes `patients`, a module above it"}}},
      {"public header going up",
       {{"include/keldrin/core/util/u.hpp", "<keldrin/core/platform/files.hpp>"}},
       {{"include/keldrin/core/util/u.hpp", "keldrin/core/platform/files.hpp",
         "`util` includes `platform`, a module above it"}}},
      {"another module's private header",
       {{"src/patients/p.cpp", "\"db/sqlite_internal.hpp\""}, {"src/db/sqlite_internal.hpp", ""}},
       {{"src/patients/p.cpp", "db/sqlite_internal.hpp",
         "`patients` includes a private header of `db`"}}},
      {"a lower module's generated private header",
       {{"src/patients/p.cpp", "\"db/migrations/embedded.hpp\""}},
       {{"src/patients/p.cpp", "db/migrations/embedded.hpp",
         "`patients` includes a private header of `db`"}}},
      {"public header including a private one",
       {{"include/keldrin/core/db/pool.hpp", "\"db/pool_internal.hpp\""},
        {"src/db/pool_internal.hpp", ""}},
       {{"include/keldrin/core/db/pool.hpp", "db/pool_internal.hpp",
         "a public header includes a private one"}}},
      {"the listed exception",
       {{"src/storage/s.cpp", "\"platform/unique_fd.hpp\""}, {"src/platform/unique_fd.hpp", ""}},
       {}},
      {"the exception is for its module only",
       {{"src/patients/p.cpp", "\"platform/unique_fd.hpp\""}, {"src/platform/unique_fd.hpp", ""}},
       {{"src/patients/p.cpp", "platform/unique_fd.hpp",
         "`patients` includes a private header of `platform`"}}},
      {"a module outside the order",
       {{"src/jobs/j.cpp", "\"keldrin/core/db/pool.hpp\""}},
       {{"src/jobs/j.cpp", "", "module `jobs` has no place in the layer order"}}},
      {"an include of a module outside the order",
       {{"src/storage/s.cpp", "\"keldrin/core/jobs/queue.hpp\""}},
       {{"src/storage/s.cpp", "keldrin/core/jobs/queue.hpp",
         "module `jobs` has no place in the layer order"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir core("keldrin-layers");
    for (const Planted& p : c.files) {
      fs::create_directories((core.path() / p.file).parent_path());
      std::ofstream out(core.path() / p.file);
      out << "#pragma once\n";
      if (!p.include.empty()) out << "#include " << p.include << "\n";
    }
    EXPECT_EQ(LayerCheck(core.path(), order, allowed).run(), c.expected)
        << describe(LayerCheck(core.path(), order, allowed).run());
  }
}

}  // namespace
}  // namespace keldrin
