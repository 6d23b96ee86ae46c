// Writes a minidump of a crash from inside the signal handler of the crashing thread: system
// information, the crashing thread with its registers and stack memory, the exception record, the
// modules mapped from files (with their ELF build ids) and the raw /proc/self/maps. Other threads
// are not listed. Everything here is async-signal-safe: no allocation, no locks, no stdio, only
// system calls on static storage, so at most one thread may write at a time (the crash handler
// admits one).
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <cstdint>

namespace crashdump {

// How much of the crashing thread's stack goes into the dump, counted upwards from its stack
// pointer: enough for the frames of any ordinary call chain, while a runaway recursion (a stack
// overflow uses the whole stack) keeps the file small.
constexpr uint64_t kMaxStackBytes = 256 * 1024;

// Gathers what the writer cannot find out safely at crash time (the processor count). Call once
// before any crash can happen; not async-signal-safe.
void PrepareMinidumpWriter();

// Writes the dump to fd, which is open for writing at offset 0. Returns false when a write failed
// (the file is then incomplete).
bool WriteMinidump(int fd, int signo, const siginfo_t* info, const ucontext_t* context);

}  // namespace crashdump
