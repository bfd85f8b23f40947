// The file layer: the sources of bytes that identification reads, behind
// one small interface.  A source is a named file, an open descriptor, bytes
// in memory, or a reader callback; identification sees only read(), seek()
// and close() on a File, whatever the source.
//
// platform/source.cc holds what every source shares and the sources that
// need no operating system (memory, reader).  The descriptor services below
// (namespace fd) and the named-file opens come from platform/posix.cc, or
// from tests/fake_platform.cc, an in-memory one for unit tests and the
// fuzzer; the build picks one by linking it.  The services of the programs
// themselves (output, process exit) are in platform/process.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolve::plat {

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
// held as a path-only descriptor (O_PATH), which opens nothing, wakes no
// FIFO writer and acts on no device, and its kind comes from that
// descriptor, so that a rename over the name after the look changes
// nothing.  `handle` is kept only for a regular file, for open_found();
// `error` says why for the other kinds (kOther also stands for an existing
// name whose look failed for want of descriptors or memory: EMFILE,
// ENFILE, ENOMEM).
struct Found {
  PathKind kind;
  int error;
  int handle;
};
Found find_path(const char* path);

// A reader's read: up to `count` bytes at `offset` into `buffer`.  Returns
// the number delivered (0 at the end), or a negative errno value on
// failure (-EIO).
using ReadAt = long (*)(void* context, std::uint64_t offset, void* buffer, std::size_t count);

// A run of bytes of a source: `length` bytes from `offset`.
struct Run {
  std::uint64_t offset;
  std::uint64_t length;
};

// One source of bytes with a position.  Made by one of the functions
// below and used only through read(), seek() and close().
struct File {
  enum class Kind : std::uint8_t { kClosed, kPath, kDescriptor, kReader };
  Kind kind = Kind::kClosed;
  int fd = -1;  // kPath, kDescriptor
  // The errno value of the first read that failed, 0 while none has.
  int error = 0;
  // kDescriptor, kReader: the position, which the source itself does not
  // keep (a descriptor's own file offset is never moved).
  std::uint64_t position = 0;
  // kReader: the object's size; kDescriptor: its size once a seek from the
  // end has asked for it.
  std::uint64_t size = 0;
  bool size_known = false;
  ReadAt read_at = nullptr;  // kReader
  void* context = nullptr;   // kReader
  // kReader, when given (clip_to()): the only runs the reader is asked for.
  const Run* runs = nullptr;
  std::size_t run_count = 0;
};

inline bool is_open(const File& f) { return f.kind != File::Kind::kClosed; }

// Opens for reading the regular file that find_path() found (`found.kind`
// kRegular), never by its name again: through /proc/thread-self/fd, which
// reaches the very object held.  Where that is absent (no /proc mounted)
// the file is opened by `path`, non-blocking, and refused when the object
// then opened is not a regular file: a name swapped in between for a FIFO
// or a device is then opened before it is refused.  Takes a shared
// advisory lock (flock) while the file is read: other readers never stop
// it, a writer's exclusive lock does.  Releases found.handle either way.
// Returns a closed File when the file cannot be opened or is locked, and
// then fills *why when given.
File open_found(const char* path, Found& found, OpenFailure* why = nullptr);

// find_path() and open_found() in one: only a regular file is opened; a
// directory, FIFO, socket or device is refused without being opened.
File open_shared(const char* path, OpenFailure* why = nullptr);

// A descriptor the caller opened and keeps: read with positioned reads,
// its own file offset untouched, no lock taken, never closed here.
File from_descriptor(int fd);

// `size` bytes at `bytes`, which must stay valid while the File is used.
// Null bytes of a non-zero size make every read fail with EINVAL.
File from_memory(const void* bytes, std::size_t size);

// An object of `size` bytes read through `read_at`.  A read asks it for no
// byte at or past `size`, and is repeated until it has what it asked for,
// the reader delivers 0 (the object ended early) or it fails.  A null
// `read_at` makes every read fail with EINVAL; a reader that delivers more
// than it was asked for fails the read with EIO.
File from_reader(ReadAt read_at, void* context, std::uint64_t size);

// Limits a reader source to `count` runs in file order at `runs`, which
// must stay valid while the File is used: a read still delivers what a file
// of the source's size delivers, but asks the reader only for the bytes of
// the runs; the rest of the request reads as 0 without being asked for.
void clip_to(File& f, const Run* runs, std::size_t count);

// Reads up to `count` bytes at the current position.  Returns the number
// delivered (0 at the end) or -1 on failure, and the first failure's errno
// value stays in f.error.
long read(File& f, void* buf, std::size_t count);

// Moves the position; a position past the end is allowed.  Returns false
// when the move fails (a position before the start, or no size to count
// from the end), and the position then stays where it was.
bool seek(File& f, std::int64_t distance, Whence whence);

// The source's size: a reader's as given, an open file's as it stands now.
// False when it cannot be had (a descriptor's fstat() fails).
bool size(File& f, std::uint64_t* size);

// Closes a file this layer opened; a descriptor or reader given by a caller
// is left as it is.  The File is closed afterwards.
void close(File& f);

// The descriptor services the sources above are built on, one system call
// each (an interrupted call is resumed).  read, pread and seek as the POSIX
// calls, -1 and errno on failure; size() the size of the open file, false
// and errno on failure.
namespace fd {
long read(int fd, void* buf, std::size_t count);
long pread(int fd, void* buf, std::size_t count, std::uint64_t offset);
bool seek(int fd, std::int64_t distance, Whence whence);
bool size(int fd, std::uint64_t* size);
void close(int fd);
}  // namespace fd

}  // namespace tolve::plat
