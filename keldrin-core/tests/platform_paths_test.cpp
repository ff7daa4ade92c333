#include "keldrin/core/platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "platform/paths_internal.hpp"
#include "temp_dir.hpp"

namespace keldrin::platform {
namespace {

namespace fs = std::filesystem;

// Runs `body` with the variables set (or unset, for nullopt) and restores them after.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(Paths, FollowXdgVariablesThenHome) {
  struct Case {
    std::optional<std::string> xdg_data, xdg_config;
    std::string data, config;
  };
  const std::vector<Case> cases = {
      {"/d", "/c", "/d/keldrin", "/c/keldrin"},
      {std::nullopt, std::nullopt, "/home/ann/.local/share/keldrin", "/home/ann/.config/keldrin"},
      {"", "", "/home/ann/.local/share/keldrin", "/home/ann/.config/keldrin"},
      // Relative values are ignored, as the base-directory convention requires.
      {"rel/data", "rel/cfg", "/home/ann/.local/share/keldrin", "/home/ann/.config/keldrin"},
  };
  EnvOverride home("HOME", "/home/ann");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EnvOverride data("XDG_DATA_HOME", c.xdg_data);
    EnvOverride config("XDG_CONFIG_HOME", c.xdg_config);
    EXPECT_EQ(app_data_dir(), fs::path(c.data));
    EXPECT_EQ(config_dir(), fs::path(c.config));
  }
}

TEST(Paths, UserTempDirPrefersRuntimeDir) {
  EnvOverride runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(user_temp_dir(), fs::path("/run/user/1000"));
}

TEST(Paths, PrivateTempDirIsMadeOnceAndMustStayPrivate) {
  testing::TempDir base("keldrin-paths");
  const fs::path expected = base / ("keldrin-" + std::to_string(::getuid()));

  EXPECT_EQ(detail::private_temp_dir_under(base.path()), expected);
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(detail::private_temp_dir_under(base.path()), expected);  // existing one is reused

  ASSERT_EQ(::chmod(expected.c_str(), 0755), 0);
  EXPECT_THROW(detail::private_temp_dir_under(base.path()), AppError);

  fs::remove(expected);
  fs::create_directory(base / "elsewhere");
  ::chmod((base / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(base / "elsewhere", expected);
  EXPECT_THROW(detail::private_temp_dir_under(base.path()), AppError);
}

TEST(Paths, CreatePrivateDirMakesMissingFoldersPrivate) {
  testing::TempDir base("keldrin-paths");
  const fs::path dir = base / "a" / "b";
  create_private_dir(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NO_THROW(create_private_dir(dir));

  std::ofstream(base / "file") << "x";
  EXPECT_THROW(create_private_dir(base / "file"), AppError);
}

}  // namespace
}  // namespace keldrin::platform
