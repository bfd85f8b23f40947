// POSIX implementation of the file layer's operating-system side: the
// look at a name, the opens of a named file, and the descriptor services.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace tolve::plat {

namespace {

File refuse(OpenFailure* why, bool missing, int error) {
  if (why != nullptr) *why = OpenFailure{missing, error};
  return File{};
}

int not_regular_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENODEV; }

// A look that failed for want of descriptors or memory says nothing about
// the name (the descriptor is taken before the name is looked up).
bool short_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// "/proc/thread-self/fd/N": the object open as descriptor N, reached again
// without its name.  thread-self, not self: a thread with a descriptor
// table of its own (tolve-batch's workers) sees its own descriptors there.
struct DescriptorPath {
  char text[40];
};
DescriptorPath descriptor_path(int fd) {
  static constexpr char kPrefix[] = "/proc/thread-self/fd/";
  DescriptorPath p = {};
  std::memcpy(p.text, kPrefix, sizeof kPrefix - 1);
  char* out = p.text + (sizeof kPrefix - 1);
  char digits[12];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return p;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Without /proc: the file opened by its name, and refused when the object
// opened is not a regular file.
int open_by_name(const char* path, int* error) {
  const int fd = ::open(path, kReadFlags);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat st;
  const bool looked = ::fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    *error = looked ? not_regular_error(st.st_mode) : errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Found find_path(const char* path) {
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (!short_of_resources(error)) return Found{PathKind::kMissing, error, -1};
    // No descriptor was to be had, whatever the name: a look without one
    // tells whether it reaches anything.
    struct stat st;
    if (::stat(path, &st) != 0) return Found{PathKind::kMissing, errno, -1};
    return Found{PathKind::kOther, error, -1};
  }
  struct stat st;
  const bool looked = ::fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    const int error = looked ? not_regular_error(st.st_mode) : errno;
    ::close(fd);
    return Found{PathKind::kOther, error, -1};
  }
  return Found{PathKind::kRegular, 0, fd};
}

File open_found(const char* path, Found& found, OpenFailure* why) {
  if (found.kind != PathKind::kRegular) {
    return refuse(why, found.kind == PathKind::kMissing, found.error);
  }
  const int held = found.handle;
  found.handle = -1;
  int fd = ::open(descriptor_path(held).text, kReadFlags);
  int error = fd < 0 ? errno : 0;
  ::close(held);
  if (fd < 0 && error == ENOENT) fd = open_by_name(path, &error);  // no /proc here
  if (fd < 0) return refuse(why, false, error);

  // A shared lock while the file is read: other readers never stop each
  // other, a writer's exclusive lock stops the read.  A file system that
  // cannot lock at all is read without the lock.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return refuse(why, false, EWOULDBLOCK);
  }
  File f;
  f.kind = File::Kind::kPath;
  f.fd = fd;
  return f;
}

File open_shared(const char* path, OpenFailure* why) {
  Found found = find_path(path);
  return open_found(path, found, why);
}

namespace fd {

long read(int fd, void* buf, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long pread(int fd, void* buf, std::size_t count, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = ::pread(fd, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool seek(int fd, std::int64_t distance, Whence whence) {
  int how = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  return ::lseek(fd, static_cast<off_t>(distance), how) >= 0;
}

bool size(int fd, std::uint64_t* size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

void close(int fd) { (void)::close(fd); }

}  // namespace fd
}  // namespace tolve::plat
