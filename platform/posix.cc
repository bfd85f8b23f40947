// POSIX implementation of the file layer's operating-system side: the
// look at a name, the opens of a named file, and the descriptor services.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace tolve::plat {

PathKind path_kind(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return PathKind::kMissing;
  return S_ISREG(st.st_mode) ? PathKind::kRegular : PathKind::kOther;
}

namespace {

File refuse(OpenFailure* why, bool missing, int error) {
  if (why != nullptr) *why = OpenFailure{missing, error};
  return File{};
}

int not_regular_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENODEV; }

}  // namespace

File open_exclusive(const char* path, OpenFailure* why) {
  // Look before opening: opening a FIFO wakes a writer that waits for a
  // reader, and opening some devices acts on them.
  struct stat st;
  if (::stat(path, &st) != 0) return refuse(why, true, errno);
  if (!S_ISREG(st.st_mode)) return refuse(why, false, not_regular_error(st.st_mode));
  return open_regular(path, why);
}

File open_regular(const char* path, OpenFailure* why) {
  struct stat st;
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refuse(why, false, errno);

  // The name may have been replaced between the look and the open.
  const bool looked = ::fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    const int error = looked ? not_regular_error(st.st_mode) : errno;
    ::close(fd);
    return refuse(why, false, error);
  }

  // Exclusive use while the file is read.  A file system that cannot lock
  // at all is read without the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return refuse(why, false, EWOULDBLOCK);
  }
  File f;
  f.kind = File::Kind::kPath;
  f.fd = fd;
  return f;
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
