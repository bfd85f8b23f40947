/* What libtolve reads of an object given in memory or as a descriptor,
 * and how many objects in memory it identifies per second, next to
 * libmagic's magic_buffer() and magic_descriptor() on the same objects.
 *
 *   sources_bench read FILE...          per file: "FILE size tolve_bytes
 *                                       tolve_reads magic_bytes": the bytes
 *                                       tolve_identify_reader() asked for
 *                                       (a reader over the file's bytes in
 *                                       memory: tolve_identify_memory()
 *                                       reads through the same layer), and
 *                                       the bytes magic_buffer() is handed:
 *                                       the object, up to libmagic's
 *                                       "bytes" limit (it may look at any)
 *   sources_bench descriptor tolve|magic FILE...
 *                                       per file: open, then
 *                                       tolve_identify_descriptor() or
 *                                       magic_descriptor(), close: for
 *                                       strace to count the bytes read
 *   sources_bench rate ROUNDS FILE...   the files in memory; ROUNDS rounds,
 *                                       each timing tolve_identify_memory()
 *                                       over all of them, then magic_buffer()
 *                                       over the same; prints "tolve_us
 *                                       magic_us", the medians per file
 *
 * The name handed to tolve is the file's name, as a caller that knows it
 * would.  libmagic's database is loaded once, outside every measure. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <magic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <tolve/tolve.h>
#include <unistd.h>

typedef struct {
  const char *name;
  unsigned char *bytes;
  size_t size;
} object;

static object load(const char *path) {
  object o = {path, NULL, 0};
  FILE *f = fopen(path, "rb");
  struct stat st;
  if (f == NULL || fstat(fileno(f), &st) != 0) {
    perror(path);
    exit(2);
  }
  o.size = (size_t)st.st_size;
  o.bytes = malloc(o.size ? o.size : 1);
  if (o.bytes == NULL || fread(o.bytes, 1, o.size, f) != o.size) exit(2);
  fclose(f);
  return o;
}

static magic_t open_magic(void) {
  magic_t m = magic_open(MAGIC_NONE);
  if (m == NULL || magic_load(m, NULL) != 0) {
    fprintf(stderr, "libmagic: %s\n", m ? magic_error(m) : "magic_open failed");
    exit(2);
  }
  return m;
}

typedef struct {
  const object *o;
  uint64_t bytes;
  unsigned reads;
} counting;

static long counted_read(void *context, uint64_t offset, void *buffer, size_t count) {
  counting *c = context;
  if (offset >= c->o->size) return 0;
  size_t n = c->o->size - (size_t)offset;
  if (n > count) n = count;
  memcpy(buffer, c->o->bytes + offset, n);
  c->bytes += n;
  c->reads++;
  return (long)n;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static volatile int sink;

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  if (strcmp(argv[1], "read") == 0) {
    magic_t m = open_magic();
    size_t limit = 0;
    magic_getparam(m, MAGIC_PARAM_BYTES_MAX, &limit);
    for (int i = 2; i < argc; ++i) {
      object o = load(argv[i]);
      counting c = {&o, 0, 0};
      tolve_result r;
      tolve_identify_reader(counted_read, &c, o.size, o.name, &r);
      if (r.status != TOLVE_STATUS_READ) return 1;
      const char *what = magic_buffer(m, o.bytes, o.size);
      if (what == NULL) return 1;
      printf("%s %zu %llu %u %zu\n", o.name, o.size, (unsigned long long)c.bytes, c.reads,
             o.size < limit ? o.size : limit);
      free(o.bytes);
    }
    return 0;
  }
  if (strcmp(argv[1], "descriptor") == 0 && argc >= 4) {
    int tolve = strcmp(argv[2], "tolve") == 0;
    magic_t m = tolve ? NULL : open_magic();
    for (int i = 3; i < argc; ++i) {
      int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 2;
      if (tolve) {
        tolve_result r;
        tolve_identify_descriptor(fd, argv[i], &r);
        if (r.status != TOLVE_STATUS_READ) return 1;
      } else if (magic_descriptor(m, fd) == NULL) {
        return 1;
      }
      close(fd);
    }
    return 0;
  }
  if (strcmp(argv[1], "rate") == 0 && argc >= 4) {
    int rounds = atoi(argv[2]);
    int n = argc - 3;
    object *all = malloc((size_t)n * sizeof *all);
    double *t_tolve = malloc((size_t)rounds * sizeof *t_tolve);
    double *t_magic = malloc((size_t)rounds * sizeof *t_magic);
    if (rounds < 1 || all == NULL || t_tolve == NULL || t_magic == NULL) return 2;
    for (int i = 0; i < n; ++i) all[i] = load(argv[3 + i]);
    magic_t m = open_magic();
    for (int i = 0; i < n; ++i) sink += magic_buffer(m, all[i].bytes, all[i].size) != NULL;
    for (int k = 0; k < rounds; ++k) {
      double t0 = now_us();
      for (int i = 0; i < n; ++i) {
        tolve_result r;
        sink += tolve_identify_memory(all[i].bytes, all[i].size, all[i].name, &r);
      }
      double t1 = now_us();
      for (int i = 0; i < n; ++i) sink += magic_buffer(m, all[i].bytes, all[i].size) != NULL;
      double t2 = now_us();
      t_tolve[k] = (t1 - t0) / n;
      t_magic[k] = (t2 - t1) / n;
    }
    qsort(t_tolve, (size_t)rounds, sizeof *t_tolve, by_value);
    qsort(t_magic, (size_t)rounds, sizeof *t_magic, by_value);
    printf("%.3f %.3f\n", t_tolve[rounds / 2], t_magic[rounds / 2]);
    return 0;
  }
  return 2;
}
