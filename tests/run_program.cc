/*
 * Starts a child process through fork and exec, gathers what it writes through pipes until both
 * reach their end or a deadline passes, then reaps it and records how it ended. The child sets up
 * its descriptors, identity and limits before exec, while the parent polls both pipes together, so
 * neither can fill up and stall the child. The strace helpers build on this: one probes by running
 * a real trace, the others build the words for a command line.
 */
#include "tests/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolve::test {
namespace {

// The monotonic clock keeps a deadline in place when the system time is changed.
long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

Result run_program(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options) {
  Result r;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  bool read_out = options.stdout_fd < 0 && !options.close_stdout;
  if (read_out && pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (read_out && options.nonblocking_stdout &&
      fcntl(out_pipe[1], F_SETFL, fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK) != 0)
    return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return r;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (read_out)
      dup2(out_pipe[1], 1);
    else if (options.close_stdout)
      close(1);
    else
      dup2(options.stdout_fd, 1);
    dup2(err_pipe[1], 2);
    // An ignored signal stays ignored across exec, so the default is restored in case the test
    // process ignores SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    // Groups go first: once setuid has given up root, the child may no longer change them.
    if (options.gid >= 0 &&
        (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0))
      _exit(126);
    if (options.uid >= 0 && setuid(static_cast<uid_t>(options.uid)) != 0) _exit(126);
    if (options.file_size_limit >= 0) {
      rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                      static_cast<rlim_t>(options.file_size_limit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    // The program dies with the test: a test killed at its time limit
    // leaves no program of a hung build running. (Set after the change of
    // user, which clears it.)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  if (read_out) close(out_pipe[1]);
  close(err_pipe[1]);

  // The read delay counts against this deadline: with a timeout of 10000 and a delay of 3000, 7000
  // ms remain for reading.
  long deadline = now_ms() + options.timeout_ms;
  if (options.read_delay_ms > 0) {
    timespec delay = {options.read_delay_ms / 1000, (options.read_delay_ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }
  // poll skips a negative descriptor, so an unread or finished pipe keeps its slot as -1.
  pollfd fds[2] = {{read_out ? out_pipe[0] : -1, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = read_out ? 2 : 1;
  char buf[65536];
  while (open_fds > 0) {
    long left = deadline - now_ms();
    if (left <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      }
      // Output may exceed the requested count, since a single read can bring up to 65536 bytes.
      bool reader_leaves = i == 0 && options.close_after_bytes >= 0 &&
                           r.out.size() >= static_cast<std::size_t>(options.close_after_bytes);
      if (got <= 0 || reader_leaves) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

bool strace_can_run(std::string* why) {
  Result r = run_program("/bin/sh", {"-c", "exec strace -qq -o /dev/null /bin/true"});
  if (r.exit_code == 0) return true;
  *why = r.exit_code == 127 ? "strace not installed" : "strace cannot trace here: " + r.err;
  return false;
}

std::vector<std::string> strace_arguments() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string leak_check_off = "ASAN_OPTIONS=";
  // Options already set are kept, with the leak setting last so that it wins: "a=1" becomes
  // "ASAN_OPTIONS=a=1:detect_leaks=0".
  if (options != nullptr && *options != '\0') leak_check_off += std::string(options) + ":";
  leak_check_off += "detect_leaks=0";
  return {"/usr/bin/env", leak_check_off, "strace"};
}

std::string strace_command_line() {
  std::string line;
  for (const std::string& word : strace_arguments()) line += "'" + word + "' ";
  return line;
}

}  // namespace tolve::test
