/* Wall time of whole runs, taken in alternation.
 *
 *   wall RUNS WARMUP -- CMD1 ARGS... -- CMD2 ARGS... [-- ...]
 *
 * Runs CMD1, CMD2, ..., CMD1, CMD2, ... until each has run WARMUP + RUNS
 * times, standard output and standard error going to /dev/null, and
 * prints for each command, one line each, the median and the minimum of
 * its last RUNS wall times in microseconds (three decimals).  Each time is
 * taken from just before posix_spawn to just after waitpid returns.
 * Exits 1 when a run cannot be started or is killed by a signal.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum { kMaxCommands = 8 };

static int by_value(const void *a, const void *b) {
  long long x = *(const long long *)a, y = *(const long long *)b;
  return (x > y) - (x < y);
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: wall RUNS WARMUP -- CMD ARGS... [-- CMD ARGS...]\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  int warmup = atoi(argv[2]);
  if (runs < 1 || warmup < 0) return 2;

  char **cmd[kMaxCommands];
  int count = 0;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--") != 0) continue;
    argv[i] = NULL; /* ends the previous command's argument list */
    if (i + 1 < argc && count < kMaxCommands) cmd[count++] = argv + i + 1;
  }
  if (count == 0) return 2;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  long long *times[kMaxCommands];
  for (int c = 0; c < count; ++c) {
    times[c] = malloc(sizeof(long long) * (size_t)runs);
    if (times[c] == NULL) return 1;
  }

  for (int r = 0; r < warmup + runs; ++r) {
    for (int c = 0; c < count; ++c) {
      pid_t pid;
      int status;
      long long t0 = now_ns();
      if (posix_spawn(&pid, cmd[c][0], &fa, NULL, cmd[c], environ) != 0) {
        fprintf(stderr, "wall: cannot start %s\n", cmd[c][0]);
        return 1;
      }
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        fprintf(stderr, "wall: %s did not exit normally\n", cmd[c][0]);
        return 1;
      }
      long long t1 = now_ns();
      if (r >= warmup) times[c][r - warmup] = t1 - t0;
    }
  }

  for (int c = 0; c < count; ++c) {
    qsort(times[c], (size_t)runs, sizeof(long long), by_value);
    long long median =
        runs % 2 ? times[c][runs / 2] : (times[c][runs / 2 - 1] + times[c][runs / 2]) / 2;
    printf("%.3f %.3f\n", median / 1000.0, times[c][0] / 1000.0);
  }
  return 0;
}
