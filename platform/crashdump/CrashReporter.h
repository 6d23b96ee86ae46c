// The crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGTRAP it writes a minidump,
// starts the crash-report uploader with a prepared argument vector
//   reporter -f <dump> -u <upload url> -t <program> -v <version> -a <parameters> -p <pid>
// and hands the signal on to the handler that was installed before (or lets it end the process).
// Install and update run on any thread (they are serialised); the handler runs on the crashing
// thread, on an alternate signal stack where the thread has one.
#pragma once

#include <cstddef>
#include <string>

namespace crashdump {

// The longest texts the prepared argument vector holds. A longer text is refused, never cut, so
// the uploader always gets a whole parameter object; the caller shortens the values it puts in.
constexpr size_t kMaxPathBytes = 4095;
constexpr size_t kMaxUrlBytes = 4095;
constexpr size_t kMaxParamsBytes = 16383;

// What stays fixed for the life of the process.
struct CrashProgram {
  std::string dumpPath;     // absolute path of the minidump file
  std::string programPath;  // "-t": the program's own file
  std::string version;      // "-v": four numbers joined by "."
};

// Installs the handler for the six signals, keeping each previous action, and gives the calling
// thread an alternate signal stack. Each text that is not null replaces the prepared one; an empty
// reporter path means no uploader is started. Returns false when a text is too long (nothing is
// then changed) or the handler cannot be installed. A second call only updates the texts.
bool InstallCrashReporter(const CrashProgram& program, const char* reporterPath,
                          const char* uploadUrl, const char* params);

// Replaces the prepared texts that are not null; a crash at any moment sees either the old or the
// new set whole. Returns false when a text is too long (nothing is then changed).
bool UpdateCrashReporterArgs(const char* reporterPath, const char* uploadUrl, const char* params);

// Gives the calling thread an alternate signal stack, so that a stack overflow on it still writes
// a dump; the stack is freed when the thread ends. Threads the program creates call it first; a
// thread without one that overflows its stack ends the process without a dump.
bool PrepareCrashStackForThisThread();

}  // namespace crashdump
