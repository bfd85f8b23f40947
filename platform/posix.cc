// POSIX implementation of the platform layer: files, standard output and
// process exit.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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
  return kNoFile;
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

  // A shared lock while the file is read: other readers never stop each
  // other, a writer's exclusive lock stops the read.  A file system that
  // cannot lock at all is read without the lock.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return refuse(why, false, EWOULDBLOCK);
  }
  return fd;
}

long read(File f, void* buf, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(f, buf, count);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void seek(File f, std::int64_t distance, Whence whence) {
  int how = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  (void)::lseek(f, static_cast<off_t>(distance), how);
}

void close(File f) { (void)::close(f); }

bool wait_ready(int fd, Ready what) {
  const short want = what == Ready::kToRead ? POLLIN : POLLOUT;
  struct pollfd p = {fd, want, 0};
  for (;;) {
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if ((p.revents & want) != 0) return true;
    // A hang-up ends the input, which the next read sees; for output it is
    // a reader that went away.
    if (what == Ready::kToRead && (p.revents & POLLHUP) != 0) return true;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, Ready::kToWrite)) continue;
      return false;  // closed pipe, size limit, full disk, bad descriptor
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_stdout(const char* data, std::size_t size) {
  (void)write_all(STDOUT_FILENO, data, size);
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void ignore_output_signals() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &sa, nullptr);
  (void)::sigaction(SIGXFSZ, &sa, nullptr);
}

void exit_process(int code) { ::_exit(code); }

}  // namespace tolve::plat
