// POSIX implementation of the platform layer: files, standard output and
// process exit.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/platform.h"

namespace tolve::plat {

namespace {

File refuse(OpenFailure* why, bool missing, int error) {
  if (why != nullptr) *why = OpenFailure{missing, error};
  return kNoFile;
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
  DescriptorPath p;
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
    if (!short_of_resources(error)) return Found{PathKind::kMissing, error, kNoFile};
    // No descriptor was to be had, whatever the name: a look without one
    // tells whether it reaches anything.
    struct stat st;
    if (::stat(path, &st) != 0) return Found{PathKind::kMissing, errno, kNoFile};
    return Found{PathKind::kOther, error, kNoFile};
  }
  struct stat st;
  const bool looked = ::fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    const int error = looked ? not_regular_error(st.st_mode) : errno;
    ::close(fd);
    return Found{PathKind::kOther, error, kNoFile};
  }
  return Found{PathKind::kRegular, 0, fd};
}

File open_found(const char* path, Found& found, OpenFailure* why) {
  if (found.kind != PathKind::kRegular) {
    return refuse(why, found.kind == PathKind::kMissing, found.error);
  }
  const int held = found.handle;
  found.handle = kNoFile;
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
  return fd;
}

File open_shared(const char* path, OpenFailure* why) {
  Found found = find_path(path);
  return open_found(path, found, why);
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
