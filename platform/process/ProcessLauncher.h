// Starting an outside program that outlives the request to start it (the updater): an absolute
// path and an argument vector handed to posix_spawn, never a shell. Safe from any thread; the child
// is reaped by a small detached thread waiting on its own process id, so no zombie is left and the
// process's handling of SIGCHLD stays untouched.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Starts the program at path (absolute; no PATH search) with argv[0] = path followed by args, in
// a session of its own, with default signal handling, an empty signal mask and no open descriptor
// beyond standard input, output and error. Returns the child's process id, or -1 with the reason
// in error (a missing or non-executable program included).
pid_t LaunchDetached(const std::string& path, const std::vector<std::string>& args,
                     std::string& error);

}  // namespace platform
