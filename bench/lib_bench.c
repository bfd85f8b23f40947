/* In-process cost per file of tolve_identify() (libtolve.so.1) against
 * libmagic's magic_file(), on the same files, side by side in one run.
 *
 *   lib_bench ROUNDS LIST...      wall time: for each LIST (a file of path
 *                                 names, one a line: one kind of file),
 *                                 ROUNDS rounds, each timing tolve over all
 *                                 its files, then libmagic over the same;
 *                                 prints "LIST tolve_us magic_us", the
 *                                 medians per file
 *   lib_bench tolve LIST          one pass with tolve_identify()
 *   lib_bench magic LIST          one pass with magic_file()
 *
 * The one-pass forms are for callgrind: run_tolve() and run_magic() hold
 * the measured loops, so that --toggle-collect=run_tolve counts exactly
 * those, and libmagic's database is loaded (magic_load) before and outside
 * them.  Every answer is checked to be non-empty so that nothing is
 * optimized away or fails unseen. */
#define _POSIX_C_SOURCE 200809L
#include <magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tolve/tolve.h>

typedef struct {
  char **names;
  size_t count;
} list;

static list read_list(const char *path) {
  list l = {NULL, 0};
  size_t cap = 0;
  char *line = NULL;
  size_t n = 0;
  ssize_t len;
  FILE *f = fopen(path, "r");
  if (f == NULL) {
    perror(path);
    exit(2);
  }
  while ((len = getline(&line, &n, f)) > 0) {
    if (line[len - 1] == '\n') line[len - 1] = '\0';
    if (l.count == cap) {
      cap = cap ? 2 * cap : 1024;
      l.names = realloc(l.names, cap * sizeof *l.names);
      if (l.names == NULL) exit(2);
    }
    l.names[l.count++] = strdup(line);
  }
  free(line);
  fclose(f);
  return l;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Kept out of line, so that callgrind can toggle on them. */
__attribute__((noinline)) int run_tolve(const list *l) {
  int bad = 0;
  size_t i;
  for (i = 0; i < l->count; ++i) {
    tolve_result r;
    tolve_identify(l->names[i], &r);
    bad += r.status != TOLVE_STATUS_READ;
  }
  return bad;
}

__attribute__((noinline)) int run_magic(magic_t m, const list *l) {
  int bad = 0;
  size_t i;
  for (i = 0; i < l->count; ++i) {
    const char *d = magic_file(m, l->names[i]);
    bad += d == NULL || d[0] == '\0';
  }
  return bad;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static magic_t open_magic(void) {
  magic_t m = magic_open(MAGIC_NONE);
  if (m == NULL || magic_load(m, NULL) != 0) {
    fprintf(stderr, "libmagic: %s\n", m ? magic_error(m) : "magic_open failed");
    exit(2);
  }
  return m;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "tolve") == 0) {
    list l = read_list(argv[2]);
    return run_tolve(&l) != 0;
  }
  if (argc == 3 && strcmp(argv[1], "magic") == 0) {
    magic_t m = open_magic();
    list l = read_list(argv[2]);
    int bad = run_magic(m, &l);
    magic_close(m);
    return bad != 0;
  }
  if (argc < 3) {
    fprintf(stderr, "usage: lib_bench ROUNDS LIST... | lib_bench tolve|magic LIST\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  if (rounds < 1) return 2;
  magic_t m = open_magic();
  double *t_tolve = malloc((size_t)rounds * sizeof *t_tolve);
  double *t_magic = malloc((size_t)rounds * sizeof *t_magic);
  int a, r;
  for (a = 2; a < argc; ++a) {
    list l = read_list(argv[a]);
    /* one warm-up pass of each: page cache, libmagic's first-use work */
    if (run_tolve(&l) != 0 || run_magic(m, &l) != 0) {
      fprintf(stderr, "%s: a file was not read\n", argv[a]);
      return 1;
    }
    for (r = 0; r < rounds; ++r) {
      double t0 = now_us();
      run_tolve(&l);
      double t1 = now_us();
      run_magic(m, &l);
      double t2 = now_us();
      t_tolve[r] = (t1 - t0) / (double)l.count;
      t_magic[r] = (t2 - t1) / (double)l.count;
    }
    qsort(t_tolve, (size_t)rounds, sizeof *t_tolve, by_value);
    qsort(t_magic, (size_t)rounds, sizeof *t_magic, by_value);
    printf("%s %.3f %.3f\n", argv[a], t_tolve[rounds / 2], t_magic[rounds / 2]);
  }
  magic_close(m);
  return 0;
}
