// What every source of the file layer shares: read(), seek() and close()
// over a File, whatever made it, and the sources that need no operating
// system (bytes in memory, a reader callback).
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace tolve::plat {
namespace {

long fails_invalid(void*, std::uint64_t, void*, std::size_t) { return -EINVAL; }

// The memory source's reader: `context` is the first byte.  read() asks
// for nothing past the size.
long memory_read_at(void* context, std::uint64_t offset, void* buffer, std::size_t count) {
  std::memcpy(buffer, static_cast<const std::uint8_t*>(context) + offset, count);
  return static_cast<long>(count);
}

// Every caller gives a non-zero errno value: a failed system call's, or
// one of its own.
long failed(File& f, int error) {
  if (f.error == 0) f.error = error;
  return -1;
}

// Asks the reader for `length` bytes at `offset` until it has them all:
// returns how many came before the object ended, or -1 on failure.
long ask(File& f, std::uint64_t offset, std::uint8_t* dst, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const long n = f.read_at(f.context, offset + got, dst + got, length - got);
    // A negative errno value, or one beyond any errno: the reader failed.
    if (n < 0) return failed(f, n >= -4095 ? static_cast<int>(-n) : EIO);
    if (n == 0) break;  // the object ended before its size
    if (static_cast<std::size_t>(n) > length - got) return failed(f, EIO);
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long>(got);
}

// What a file of f.size bytes delivers at f.position; with runs given, the
// reader is asked for the bytes inside them only.
long read_from_reader(File& f, void* buf, std::size_t count) {
  if (f.position >= f.size) return 0;
  const std::uint64_t left = f.size - f.position;
  const std::size_t want = left < count ? static_cast<std::size_t>(left) : count;
  auto* dst = static_cast<std::uint8_t*>(buf);
  std::size_t delivered = want;
  if (f.runs == nullptr) {
    const long n = ask(f, f.position, dst, want);
    if (n < 0) return n;
    delivered = static_cast<std::size_t>(n);
  } else {
    std::memset(dst, 0, want);
    const std::uint64_t end = f.position + want;
    for (std::size_t i = 0; i < f.run_count; ++i) {
      const Run& r = f.runs[i];
      const std::uint64_t from = r.offset > f.position ? r.offset : f.position;
      const std::uint64_t to = r.offset + r.length < end ? r.offset + r.length : end;
      if (from >= to) continue;
      const auto length = static_cast<std::size_t>(to - from);
      const long n = ask(f, from, dst + (from - f.position), length);
      if (n < 0) return n;
      if (static_cast<std::size_t>(n) < length) {  // the object ended early
        delivered = static_cast<std::size_t>(from - f.position) + static_cast<std::size_t>(n);
        break;
      }
    }
  }
  f.position += delivered;
  return static_cast<long>(delivered);
}

}  // namespace

File from_descriptor(int fd) {
  File f;
  f.kind = File::Kind::kDescriptor;
  f.fd = fd;
  return f;
}

File from_memory(const void* bytes, std::size_t size) {
  // Without bytes every read fails; an empty object is never read.
  if (bytes == nullptr) return from_reader(nullptr, nullptr, size);
  return from_reader(memory_read_at, const_cast<void*>(bytes), size);
}

File from_reader(ReadAt read_at, void* context, std::uint64_t size) {
  File f;
  f.kind = File::Kind::kReader;
  f.read_at = read_at != nullptr ? read_at : fails_invalid;
  f.context = context;
  f.size = size;
  f.size_known = true;
  return f;
}

void clip_to(File& f, const Run* runs, std::size_t count) {
  f.runs = runs;
  f.run_count = count;
}

long read(File& f, void* buf, std::size_t count) {
  switch (f.kind) {
    case File::Kind::kPath: {
      const long n = fd::read(f.fd, buf, count);
      return n >= 0 ? n : failed(f, errno);
    }
    case File::Kind::kDescriptor: {
      const long n = fd::pread(f.fd, buf, count, f.position);
      if (n < 0) return failed(f, errno);
      f.position += static_cast<std::uint64_t>(n);
      return n;
    }
    case File::Kind::kReader: return read_from_reader(f, buf, count);
    case File::Kind::kClosed: break;
  }
  return failed(f, EBADF);
}

bool seek(File& f, std::int64_t distance, Whence whence) {
  switch (f.kind) {
    case File::Kind::kPath: return fd::seek(f.fd, distance, whence);
    case File::Kind::kDescriptor:
    case File::Kind::kReader: {
      if (whence == Whence::kEnd && !f.size_known) {
        if (!fd::size(f.fd, &f.size)) return false;
        f.size_known = true;
      }
      // The arithmetic of lseek(): a target before the start fails.
      const std::uint64_t base = whence == Whence::kStart     ? 0
                                 : whence == Whence::kCurrent ? f.position
                                                              : f.size;
      if (distance < 0 && static_cast<std::uint64_t>(-(distance + 1)) >= base) return false;
      if (distance > 0 && base > static_cast<std::uint64_t>(INT64_MAX - distance)) return false;
      f.position = base + static_cast<std::uint64_t>(distance);
      return true;
    }
    case File::Kind::kClosed: break;
  }
  return false;
}

bool size(File& f, std::uint64_t* size) {
  switch (f.kind) {
    case File::Kind::kReader: *size = f.size; return true;
    case File::Kind::kPath:
    case File::Kind::kDescriptor: return fd::size(f.fd, size);
    case File::Kind::kClosed: break;
  }
  return false;
}

void close(File& f) {
  if (f.kind == File::Kind::kPath) fd::close(f.fd);
  f = File{};
}

}  // namespace tolve::plat
