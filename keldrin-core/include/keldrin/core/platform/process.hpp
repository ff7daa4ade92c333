#pragma once
// Starting another program directly, never through a shell: the program file and each
// argument reach the new process exactly as given, so no argument can become a command.
// Safe from any thread.

#include <string>
#include <vector>

namespace keldrin::platform {

// Starts `program` (an absolute path) with `arguments` (argv[1..]), standard input and output
// on /dev/null, in a session of its own so it outlives the caller's terminal. Answers the
// process id. Throws AppError::io("could not start the program: <reason>").
int spawn_program(const std::string& program, const std::vector<std::string>& arguments);

// Waits for a child started by spawn_program; answers its exit status, or -1 when it ended by
// a signal. Throws AppError::io on a wait failure.
int wait_for_program(int pid);

// Hands a file to the desktop's default application for its type (xdg-open, started
// directly) and waits for the hand-over to end. Throws AppError::io when it cannot be
// started or reports a failure.
void open_with_default_application(const std::string& file);

}  // namespace keldrin::platform
