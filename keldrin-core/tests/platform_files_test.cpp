#include "keldrin/core/platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "temp_dir.hpp"

namespace keldrin::platform {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override { clear_fs_faults(); }
  testing::TempDir dir_{"keldrin-files"};
};

TEST_F(FilesTest, RenameNoReplaceMovesTheFile) {
  write_text(dir_ / "a.tmp", "content");
  rename_no_replace(dir_ / "a.tmp", dir_ / "a.txt");
  EXPECT_FALSE(fs::exists(dir_ / "a.tmp"));
  EXPECT_EQ(read_text(dir_ / "a.txt"), "content");
}

TEST_F(FilesTest, RenameNoReplaceOntoExistingFileFailsAsAlreadyExistsAndTouchesNothing) {
  write_text(dir_ / "new", "new content");
  write_text(dir_ / "taken", "old content");
  try {
    rename_no_replace(dir_ / "new", dir_ / "taken");
    FAIL() << "the existing target was replaced";
  } catch (const AppError& e) {
    EXPECT_TRUE(is_already_exists(e));
    EXPECT_EQ(e.kind(), ErrorKind::IoError);
    EXPECT_EQ(e.message(), "File exists (os error 17)");
  }
  EXPECT_EQ(read_text(dir_ / "new"), "new content");
  EXPECT_EQ(read_text(dir_ / "taken"), "old content");
}

TEST_F(FilesTest, RenameNoReplaceOtherFailuresAreTheSystemErrorAndNotAlreadyExists) {
  try {
    rename_no_replace(dir_ / "missing", dir_ / "target");
    FAIL() << "renaming a missing file succeeded";
  } catch (const OsError& e) {
    EXPECT_FALSE(is_already_exists(e));
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FilesTest, RenameNoReplaceNeverCopiesAcrossFileSystems) {
  struct stat here {
  }, shm{};
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system to move to";
  }
  write_text(dir_ / "source", "stays");
  const fs::path target = fs::path("/dev/shm") / ("keldrin-xdev-" + std::to_string(::getpid()));
  try {
    rename_no_replace(dir_ / "source", target);
    fs::remove(target);
    FAIL() << "moved across file systems";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EXDEV);
    EXPECT_FALSE(is_already_exists(e));
  }
  EXPECT_EQ(read_text(dir_ / "source"), "stays");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(FilesTest, RacingRenamesToOneTargetHaveExactlyOneWinner) {
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i)
    write_text(dir_ / ("src" + std::to_string(i)), "writer " + std::to_string(i));
  std::atomic<int> ready{0}, winners{0}, taken{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      try {
        rename_no_replace(dir_ / ("src" + std::to_string(i)), dir_ / "target");
        winners.fetch_add(1);
        winner.store(i);
      } catch (const AppError& e) {
        if (is_already_exists(e)) taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(taken.load(), kThreads - 1);
  EXPECT_EQ(read_text(dir_ / "target"), "writer " + std::to_string(winner.load()));
}

TEST_F(FilesTest, RenameReplaceOverwritesTheTarget) {
  write_text(dir_ / "new", "new");
  write_text(dir_ / "old", "old");
  rename_replace(dir_ / "new", dir_ / "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"old"});
  EXPECT_EQ(read_text(dir_ / "old"), "new");
}

TEST_F(FilesTest, InjectedFaultsFailTheNextRenamesAsBusy) {
  write_text(dir_ / "a", "a");
  inject_fs_faults(FsOp::Rename, 3);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      if (attempt == 1) {
        rename_no_replace(dir_ / "a", dir_ / "b");
      } else {
        rename_replace(dir_ / "a", dir_ / "b");
      }
      FAIL() << "the injected fault did not fire";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), EBUSY);
      EXPECT_FALSE(is_already_exists(e));
    }
    EXPECT_TRUE(fs::exists(dir_ / "a"));
    EXPECT_EQ(pending_fs_faults(FsOp::Rename), 2 - attempt);
  }
  EXPECT_EQ(pending_fs_faults(FsOp::Remove), 0);
  rename_replace(dir_ / "a", dir_ / "b");
  EXPECT_EQ(read_text(dir_ / "b"), "a");
}

TEST_F(FilesTest, InjectedFaultsFailTheNextRemovesThenClear) {
  write_text(dir_ / "a", "a");
  fs::create_directories(dir_ / "tree" / "sub");
  inject_fs_faults(FsOp::Remove, 2);
  EXPECT_THROW(remove_file(dir_ / "a"), OsError);
  EXPECT_THROW(remove_tree_no_follow(dir_ / "tree"), OsError);
  EXPECT_TRUE(fs::exists(dir_ / "a"));
  EXPECT_TRUE(fs::exists(dir_ / "tree" / "sub"));
  EXPECT_TRUE(remove_file(dir_ / "a"));
  EXPECT_FALSE(remove_file(dir_ / "a"));

  inject_fs_faults(FsOp::Remove, 5);
  inject_fs_faults(FsOp::Rename, 5);
  clear_fs_faults();
  EXPECT_EQ(pending_fs_faults(FsOp::Remove), 0);
  remove_tree_no_follow(dir_ / "tree");
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
}

TEST_F(FilesTest, ConcurrentCallersConsumeExactlyTheInjectedFaults) {
  constexpr int kThreads = 8, kCallsEach = 50, kFaults = 123;
  inject_fs_faults(FsOp::Remove, kFaults);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        try {
          remove_file(dir_ / "never-there");
        } catch (const OsError&) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), kFaults);
}

TEST_F(FilesTest, WriteFileAtomicCreatesAndReplacesWithoutLeftovers) {
  write_file_atomic(dir_ / "state.json", bytes("{\"v\":1}"));
  EXPECT_EQ(read_text(dir_ / "state.json"), "{\"v\":1}");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file_atomic(dir_ / "state.json", bytes("{\"v\":2}"));
  EXPECT_EQ(read_text(dir_ / "state.json"), "{\"v\":2}");
  write_file_atomic(dir_ / "empty", {});
  EXPECT_EQ(read_text(dir_ / "empty"), "");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"empty", "state.json"}));
}

TEST_F(FilesTest, WriteFileAtomicFailureKeepsOldContentAndRemovesTheTemporary) {
  write_text(dir_ / "state.json", "old");
  inject_fs_faults(FsOp::Rename, 1);
  EXPECT_THROW(write_file_atomic(dir_ / "state.json", bytes("new")), OsError);
  EXPECT_EQ(read_text(dir_ / "state.json"), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});

  EXPECT_THROW(write_file_atomic(dir_ / "no-such-folder" / "x", bytes("new")), OsError);
}

// The order that makes an atomic write survive a crash: the content is on the disk before
// the name points at it, and the new name is on the disk before the call returns.
TEST_F(FilesTest, AtomicWritesFlushTheFileBeforeTheRenameAndTheFolderAfterIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
  };
  const Case cases[] = {
      {"write_file_atomic", [](const fs::path& p) { write_file_atomic(p, bytes("new")); }},
      {"write_new_file_atomic", [](const fs::path& p) { write_new_file_atomic(p, bytes("new")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / c.name;
    std::vector<FsOp> seen;
    {
      ScopedFsObserver observer([&](FsOp op) { seen.push_back(op); });
      c.write(target);
    }
    EXPECT_EQ(seen, (std::vector<FsOp>{FsOp::FlushFile, FsOp::Rename, FsOp::FlushFolder}));
    EXPECT_EQ(read_text(target), "new");
  }
}

TEST_F(FilesTest, AFailedFlushFailsTheWriteAndKeepsTheOldContent) {
  struct Case {
    const char* name;
    FsOp fault;
    std::function<void(const fs::path&)> write;
    const char* content_after;  // what the target holds afterwards
  };
  const Case cases[] = {
      {"file flush of a replacing write", FsOp::FlushFile,
       [](const fs::path& p) { write_file_atomic(p, bytes("new")); }, "old"},
      {"file flush of a new file", FsOp::FlushFile,
       [](const fs::path& p) { write_new_file_atomic(p, bytes("new")); }, nullptr},
      // The move has happened, but the caller must learn that it may not survive a crash.
      {"folder flush of a replacing write", FsOp::FlushFolder,
       [](const fs::path& p) { write_file_atomic(p, bytes("new")); }, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"keldrin-files-flush"};
    const fs::path target = dir / "state";
    if (c.content_after != nullptr) write_text(target, "old");
    {
      ScopedFsFaults fault(c.fault, 1);
      try {
        c.write(target);
        ADD_FAILURE() << "the failed flush was not reported";
      } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EIO);
      }
    }
    if (c.content_after == nullptr) {
      EXPECT_TRUE(names_in(dir.path()).empty());
    } else {
      EXPECT_EQ(read_text(target), c.content_after);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});
    }
  }
  // The plain flush calls go through the same seam.
  write_text(dir_ / "f", "x");
  for (const FsOp op : {FsOp::FlushFile, FsOp::FlushFolder}) {
    ScopedFsFaults fault(op, 1);
    try {
      if (op == FsOp::FlushFile) {
        flush_file(dir_ / "f");
      } else {
        flush_folder(dir_.path());
      }
      ADD_FAILURE() << "the injected flush fault did not fire";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), EIO);
    }
    EXPECT_EQ(pending_fs_faults(op), 0);
  }
}

TEST_F(FilesTest, NewFileIsPublishedOnlyWhereNothingIsAndRacersHaveOneWinner) {
  write_text(dir_ / "taken", "first");
  try {
    write_new_file_atomic(dir_ / "taken", bytes("second"));
    FAIL() << "an existing file was replaced";
  } catch (const AppError& e) {
    EXPECT_TRUE(is_already_exists(e));
  }
  EXPECT_EQ(read_text(dir_ / "taken"), "first");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"taken"});

  // Threads of one process stage under names of their own: the published file is one
  // writer's whole content, and no staging file is left by winner or losers.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0}, winners{0};
  std::atomic<int> winner{-1};
  std::vector<std::thread> threads;
  const std::string payload(64 * 1024, 'x');
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string mine = std::to_string(i) + payload;
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      try {
        write_new_file_atomic(dir_ / "race", bytes(mine));
        winners.fetch_add(1);
        winner.store(i);
      } catch (const AppError& e) {
        EXPECT_TRUE(is_already_exists(e)) << e.message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(read_text(dir_ / "race"), std::to_string(winner.load()) + payload);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"race", "taken"}));
}

TEST_F(FilesTest, ReadFileStopsAtItsCap) {
  write_text(dir_ / "ten", "0123456789");
  write_text(dir_ / "empty", "");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "ten", dir_ / "link");
  struct Case {
    const char* name;
    std::size_t cap;
    LinkPolicy links;
    std::optional<std::string> content;  // nullopt: fails with `error`
    int error;
  };
  const Case cases[] = {
      {"ten", 10, LinkPolicy::Follow, "0123456789", 0},
      {"ten", 100, LinkPolicy::Refuse, "0123456789", 0},
      {"ten", 9, LinkPolicy::Follow, std::nullopt, EFBIG},
      {"empty", 0, LinkPolicy::Follow, "", 0},
      {"folder", 100, LinkPolicy::Follow, std::nullopt, EINVAL},
      {"link", 100, LinkPolicy::Follow, "0123456789", 0},
      {"link", 100, LinkPolicy::Refuse, std::nullopt, ELOOP},
      {"missing", 100, LinkPolicy::Follow, std::nullopt, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    try {
      const std::vector<std::uint8_t> got = read_file(dir_ / c.name, c.cap, c.links);
      ASSERT_TRUE(c.content.has_value()) << "read a file that should fail";
      EXPECT_EQ(std::string(got.begin(), got.end()), *c.content);
    } catch (const OsError& e) {
      ASSERT_FALSE(c.content.has_value()) << e.message();
      EXPECT_EQ(e.code(), c.error);
      EXPECT_EQ(dynamic_cast<const FileTooLargeError*>(&e) != nullptr, c.error == EFBIG);
    }
  }
  EXPECT_FALSE(read_file_if_exists(dir_ / "missing", 100).has_value());
  EXPECT_EQ(read_file_if_exists(dir_ / "ten", 100)->size(), 10u);
  EXPECT_THROW(read_file_if_exists(dir_ / "folder", 100), OsError);
}

TEST_F(FilesTest, IsSymlinkNeverFollows) {
  write_text(dir_ / "file", "x");
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(dir_ / "file", dir_ / "to-file");
  fs::create_directory_symlink(dir_ / "dir", dir_ / "to-dir");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  struct Case {
    const char* name;
    bool link;
  };
  for (const Case& c : {Case{"file", false}, Case{"dir", false}, Case{"to-file", true},
                        Case{"to-dir", true}, Case{"dangling", true}, Case{"missing", false}}) {
    EXPECT_EQ(platform::is_symlink(dir_ / c.name), c.link) << c.name;
  }
}

TEST_F(FilesTest, RemoveTreeNoFollowRemovesLinksNotTheirTargets) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "deep");
  write_text(outside / "keep.txt", "precious");
  write_text(outside / "deep" / "keep2.txt", "precious");

  const fs::path tree = dir_ / "tree";
  fs::create_directories(tree / "a" / "b");
  write_text(tree / "a" / "b" / "f.txt", "gone");
  write_text(tree / "top.txt", "gone");
  fs::create_directory_symlink(outside, tree / "a" / "link-to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "link-to-file");

  remove_tree_no_follow(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
  EXPECT_EQ(read_text(outside / "deep" / "keep2.txt"), "precious");

  // A link given as the top path is removed itself.
  fs::create_directory_symlink(outside, dir_ / "top-link");
  remove_tree_no_follow(dir_ / "top-link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "top-link")));
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");

  // A plain file and a missing path.
  remove_tree_no_follow(outside / "keep.txt");
  EXPECT_FALSE(fs::exists(outside / "keep.txt"));
  EXPECT_NO_THROW(remove_tree_no_follow(dir_ / "never-existed"));
}

TEST_F(FilesTest, FreeSpaceAndFlushReportMissingPaths) {
  EXPECT_GT(free_space(dir_.path()), 0u);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { free_space(dir_ / "missing"); },
           [&] { flush_file(dir_ / "missing"); },
           [&] { flush_folder(dir_ / "missing"); },
       }) {
    try {
      call();
      ADD_FAILURE() << "a call on a missing path succeeded";
    } catch (const OsError& e) {
      EXPECT_EQ(e.code(), ENOENT);
    }
  }
}

TEST(OsErrorText, CarriesTheSystemTextAndNumberOnly) {
  EXPECT_EQ(os_error_text(EBUSY), "Device or resource busy (os error 16)");
  const AlreadyExistsError taken(EEXIST);
  const AppError& as_app_error = taken;
  EXPECT_TRUE(is_already_exists(as_app_error));
  EXPECT_FALSE(is_already_exists(OsError(EEXIST)));
  EXPECT_FALSE(is_already_exists(AppError::io("File exists (os error 17)")));
}

}  // namespace
}  // namespace keldrin::platform
