#include "keldrin/core/platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "keldrin/core/app_error.hpp"

extern char** environ;

namespace keldrin::platform {

int spawn_program(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || program.front() != '/')
    throw AppError::io("could not start the program: the program path is not absolute");
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: no PATH search, the absolute path is the program.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw AppError::io(std::string("could not start the program: ") + std::strerror(rc));
  return pid;
}

int wait_for_program(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw AppError::io(std::string("could not wait for the program: ") + std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void open_with_default_application(const std::string& file) {
  // xdg-open returns once the viewer has been started; its status tells whether it was.
  const int status = wait_for_program(spawn_program("/usr/bin/xdg-open", {file}));
  if (status != 0) {
    throw AppError::io("the default application could not be started (status " +
                       std::to_string(status) + ")");
  }
}

}  // namespace keldrin::platform
