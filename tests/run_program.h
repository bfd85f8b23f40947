// Runs a program with arguments, no standard input, and a time limit, and
// collects its standard output, standard error and exit code.
#pragma once

#include <string>
#include <vector>

namespace tolve::test {

struct Result {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  bool timed_out = false;
};

struct RunOptions {
  int timeout_ms = 10000;
  // How standard output is connected: a pipe that is read (default), or a
  // given descriptor (for /dev/full, a closed pipe), or closed.
  int stdout_fd = -1;
  bool close_stdout = false;
  // When set, the child takes this group and user (and no supplementary
  // groups) before it starts the program; only root can do that.  A child
  // that cannot switch exits with 126, one that cannot start the program
  // with 127.
  int gid = -1;
  int uid = -1;
  // A file-size limit (RLIMIT_FSIZE, bytes) for the child; -1 none.
  long file_size_limit = -1;
  // The standard output pipe is left non-blocking for the child, as some
  // parents do; the reader starts `read_delay_ms` late and, when
  // `close_after_bytes` is set, closes its end once it has that many.
  bool nonblocking_stdout = false;
  int read_delay_ms = 0;
  long close_after_bytes = -1;
};

Result run_program(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& options = {});

// Whether strace can trace a program here: it is installed and the system
// lets it trace.  When not, *why says what stood in the way.
bool strace_can_run(std::string* why);

// The words that start strace, for a shell command line: through env, with
// the sanitizer's leak check off in the traced program, since
// LeakSanitizer cannot work under ptrace.  The same as an argument list.
std::string strace_command_line();
std::vector<std::string> strace_arguments();

}  // namespace tolve::test
