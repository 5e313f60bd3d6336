// The process itself: the user it runs as, its limit of open files, what
// it uses of the machine, and the errors that mean the machine (not a
// server, not a file) ran short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace doz {

// The effective user id of the process.
uint32_t EffectiveUserId();

// Raises the soft limit of open files (RLIMIT_NOFILE) to the hard limit.
// 0 with the limits before and after (equal when there was nothing to
// raise), or the errno.
[[nodiscard]] int RaiseOpenFileLimit(uint64_t* before, uint64_t* after);

// Has every block of 128 KiB or more that the process allocates mapped on
// its own, and given back to the system when it is freed. Left alone, the C
// library raises that bound to the largest such block freed so far, and the
// large blocks an inbox cycle makes for a while (listings, lists grown by
// doubling) then stay resident, as holes, in the heap of the thread that
// made them. Called once, at start.
void ReturnLargeBlocksWhenFreed();
// Gives the memory freed since back to the system: the free pages of every
// heap of the process, the threads' own heaps included, which the C
// library keeps otherwise (an inbox cycle over a large inbox frees tens of
// MiB of small blocks in the heap of the thread that made them). Cheap
// when there is little to give back; called after each account cycle.
void ReturnFreedMemory();

// What the process uses, as /proc/self tells it (for monitoring). A value
// that could not be read is absent (a descriptor short, a /proc that hides
// it).
struct ProcessUsage {
  std::optional<int64_t> resident_bytes;  // resident set size
  std::optional<int64_t> open_fds;        // open descriptors
  std::optional<int64_t> max_fds;         // the soft limit of open files
  std::optional<double> cpu_seconds;      // user and system time so far
  std::optional<double> start_time;       // when the process started, seconds since 1970
};
[[nodiscard]] ProcessUsage ReadProcessUsage();

// True for the errors of a process or system that ran out of descriptors
// or memory: EMFILE, ENFILE, ENOMEM, ENOBUFS.
bool IsResourceShortage(int error);

// Whether the process can open a descriptor right now: 0 when it can, else
// the errno of the shortage that keeps it from doing so (EMFILE, ENFILE,
// ENOMEM, ENOBUFS). For telling, after a failure whose errno is not known,
// whether the machine ran short.
[[nodiscard]] int ShortageNow();

// The system's text for an errno value ("Too many open files").
std::string SystemErrorText(int error);

}  // namespace doz
