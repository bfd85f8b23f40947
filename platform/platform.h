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

// Why a file was not opened: `missing` when the name does not reach
// anything (find_path() gives kMissing), `error` the errno value of the
// step that failed (EWOULDBLOCK: a writer's exclusive lock; EISDIR,
// ENODEV: a directory, or a FIFO, socket or device).
struct OpenFailure {
  bool missing;
  int error;
};

// A name looked at without being opened for reading: what it reaches is
// held as a path-only handle (O_PATH), which opens nothing, wakes no FIFO
// writer and acts on no device, and its kind comes from that handle, so
// that a rename over the name after the look changes nothing.  `handle` is
// kept only for a regular file, for open_found(); `error` says why for the
// other kinds (kOther also stands for an existing name whose look failed
// for want of descriptors or memory: EMFILE, ENFILE, ENOMEM).
struct Found {
  PathKind kind;
  int error;
  File handle;
};
Found find_path(const char* path);

// Opens for reading the regular file that find_path() found (`found.kind`
// kRegular), never by its name again: through /proc/thread-self/fd, which
// reaches the very object held.  Where that is absent (no /proc mounted)
// the file is opened by `path`, non-blocking, and refused when the object
// then opened is not a regular file: a name swapped in between for a FIFO
// or a device is then opened before it is refused.  Takes a shared
// advisory lock (flock) while the file is read: other readers never stop
// it, a writer's exclusive lock does.  Releases found.handle either way.
// Returns kNoFile when the file cannot be opened or is locked, and then
// fills *why when given.
File open_found(const char* path, Found& found, OpenFailure* why = nullptr);

// find_path() and open_found() in one: only a regular file is opened;
// a directory, FIFO, socket or device is refused without being opened.
File open_shared(const char* path, OpenFailure* why = nullptr);

// Reads up to `count` bytes at the current position.  Returns the number
// delivered (0 at the end of the file) or a negative number on failure.
long read(File f, void* buf, std::size_t count);

// Moves the position; a position past the end is allowed.  On failure the
// position stays where it was.
void seek(File f, std::int64_t distance, Whence whence);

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
