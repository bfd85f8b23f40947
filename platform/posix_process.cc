// POSIX implementation of the programs' services: standard output, waits,
// the output signals and process exit.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/process.h"

// A build with AddressSanitizer (or LeakSanitizer alone) checks for leaks
// when the process ends; see exit_process().
#if defined(__SANITIZE_ADDRESS__)
#define TOLVE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TOLVE_LEAK_CHECK 1
#endif
#endif
#ifdef TOLVE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace tolve::plat {

bool wait_ready(int fd, Ready what, int wake_fd) {
  const short want = what == Ready::kToRead ? POLLIN : POLLOUT;
  // poll() passes over a negative descriptor: without wake_fd, fd alone.
  struct pollfd p[2] = {{fd, want, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents != 0) return true;
    if ((p[0].revents & want) != 0) return true;
    // A hang-up ends the input, which the next read sees; for output it is
    // a reader that went away.
    if (what == Ready::kToRead && (p[0].revents & POLLHUP) != 0) return true;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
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

void exit_process(int code) {
#ifdef TOLVE_LEAK_CHECK
  // _exit() skips the sanitizer's own check at exit, so it is made here:
  // with leaks found it reports them and ends the process with the
  // sanitizer's exit code (ASAN_OPTIONS exitcode) in place of `code`.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

}  // namespace tolve::plat
