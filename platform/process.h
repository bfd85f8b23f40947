// The services of the programs themselves: standard output, waiting on a
// descriptor, the output signals, the disk buffer's allocation and the end
// of the process.  platform/posix_process.cc and platform/posix_memory.cc
// implement them; only the programs link them, never the library.
#pragma once

#include <cstddef>
#include <string>

namespace tolve::plat {

// The disk buffer's allocation.  Returns nullptr on failure.
void* allocate(std::size_t size);

// Waits until descriptor `fd` can be read (or has come to its end) or
// written; the read or write that follows tells how it went (the end of
// the input, EPIPE for a reader that went away).  False when waiting cannot
// help: the descriptor is not open, or it reports an error or a hang-up
// with nothing to read or write.  With `wake_fd` open, the wait also ends,
// with true, once `wake_fd` can be read: a signal handler that writes to
// it ends the wait whenever the signal comes, and the caller looks at what
// woke it.
enum class Ready { kToRead, kToWrite };
bool wait_ready(int fd, Ready what, int wake_fd = -1);

// Writes all `size` bytes to descriptor `fd`.  An interrupted write is
// resumed; a descriptor left non-blocking by the parent is waited on with
// poll() until it takes more, so a slow reader still gets every byte.
// Returns false on the first failure that more waiting cannot mend: a
// closed pipe (EPIPE), a file-size limit (EFBIG), a full disk, a closed or
// bad descriptor, or a reader that went away during the wait.  The bytes
// before the failure have been written.
bool write_all(int fd, const char* data, std::size_t size);

// Standard output: write_all() to descriptor 1.  A failure is ignored; it
// never ends the process.
void write_stdout(const char* data, std::size_t size);
bool stdout_is_terminal();

// Called once at start: neither a closed pipe on an output (SIGPIPE) nor a
// file-size limit reached by one (SIGXFSZ) may kill the process; the write
// fails with EPIPE or EFBIG instead.
void ignore_output_signals();

[[noreturn]] void exit_process(int code);

}  // namespace tolve::plat

namespace tolve::plat {

// The processors this process may keep busy, at least 1: those of its
// affinity mask, or fewer when a CPU quota of its cgroup, or of one above
// it, allows fewer (a quota of Q microseconds per period P keeps
// ceil(Q / P) processors busy).
int usable_processors();

// The parts of usable_processors(), on files named by the caller.
enum class CgroupVersion {
  kUnified,        // cgroup v2: cpu.max
  kCpuController,  // cgroup v1, the cpu controller: cpu.cfs_quota_us, cpu.cfs_period_us
};
// The least quota, in processors, that the cgroup directory `point` + `path`
// and each directory above it up to `point` set; 0 when none sets one.
int cgroup_quota_processors(const std::string& point, const std::string& path,
                            CgroupVersion version);
// The least quota of the process's cgroups in both hierarchies, found
// through the texts of /proc/self/cgroup and /proc/self/mountinfo at these
// names; 0 when none sets one.
int cgroup_processors(const char* proc_cgroup, const char* proc_mountinfo);

}  // namespace tolve::plat
