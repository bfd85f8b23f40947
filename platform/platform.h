// The operating-system services the program uses, behind one small
// interface.  platform/posix.cc and platform/posix_memory.cc are the real
// implementation; tests/fake_platform.cc is an in-memory one for unit tests
// and the fuzzer.  The build picks one by linking it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolve::plat {

using File = int;
constexpr File kNoFile = -1;

enum class Whence { kStart, kCurrent, kEnd };

// What a name reaches, symbolic links followed: nothing (any failure of
// the look counts), a regular file, or anything else.
enum class PathKind { kMissing, kRegular, kOther };
PathKind path_kind(const char* path);

// Why a file was not opened: `missing` when the name does not reach
// anything (path_kind() gives kMissing), `error` the errno value of the
// step that failed (EWOULDBLOCK: another holder's lock; EISDIR, ENODEV: a
// directory, or a FIFO, socket or device).
struct OpenFailure {
  bool missing;
  int error;
};

// Opens an existing regular file for reading, never creating it, and takes
// an exclusive advisory lock.  Directories, FIFOs, sockets and devices are
// refused without being opened.  Returns kNoFile when the file cannot be
// opened or another holder has it locked, and then fills *why when given.
File open_exclusive(const char* path, OpenFailure* why = nullptr);

// The same for a name that path_kind() has just found to be a regular
// file: the look before the open is not made again (the check after the
// open still refuses anything else).
File open_regular(const char* path, OpenFailure* why = nullptr);

// Reads up to `count` bytes at the current position.  Returns the number
// delivered (0 at the end of the file) or a negative number on failure.
long read(File f, void* buf, std::size_t count);

// Moves the position; a position past the end is allowed.  Returns the new
// position, or -1 on failure, when the position stays where it was.
std::int64_t seek(File f, std::int64_t distance, Whence whence);

void close(File f);

// The disk buffer's allocation.  Returns nullptr on failure.
void* allocate(std::size_t size);

// Waits until descriptor `fd`, left non-blocking, can be read (or has come
// to its end) or written; the read or write that follows tells how it went
// (the end of the input, EPIPE for a reader that went away).  False when
// waiting cannot help: the descriptor is not open, or it reports an error
// or a hang-up with nothing to read or write.
enum class Ready { kToRead, kToWrite };
bool wait_ready(int fd, Ready what);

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
