#pragma once
// A child process that opens a file and keeps it open until stopped or destroyed: another
// program (a word processor, a viewer) holding the file, as the code under test sees it.

#include <sys/types.h>

#include <filesystem>

namespace keldrin::testing {

class HeldOpen {
 public:
  // `flags` as for open(2); waits until the child has tried to open the file.
  HeldOpen(const std::filesystem::path& path, int flags);
  ~HeldOpen();
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  bool opened() const { return opened_; }
  // Lets the child close the file and exit, and waits for it. Idempotent.
  void stop();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool opened_ = false;
};

}  // namespace keldrin::testing
