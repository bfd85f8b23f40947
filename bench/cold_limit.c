/* The least a program doing tolve-batch's work must read, with T threads:
 * per name only the file system calls and the reads the identification
 * may make, nothing decided, nothing written.
 *
 *   cold_limit T < LIST
 *
 * The names (one per line) are read first, then T threads take them in
 * list order from a shared counter.  Per name: open with O_PATH
 * (existence), fstat of it (kind and size), open of the same object
 * through /proc/thread-self/fd/N, close of the O_PATH descriptor, a shared
 * flock, the 16-byte header read; a header opening with 1A
 * and a method byte of 02 to 0B adds the read of the second-to-last byte;
 * a name whose last component's text after its first "." begins with EXE
 * (any letter case) adds the whole self-extractor scan: blocks of 8192
 * bytes at offsets 0, 8181, 16362 and 45989, a block of fewer than 12
 * bytes ending it early.  That is every read the rules can make, at the
 * offsets tolve's scan makes them (it stops earlier when it finds a
 * marker), through pread so that the threads share no file position.
 * Then close.
 *
 * Built with gcc -O2 -pthread.  Exits 0, or 2 when the list cannot be read
 * or a thread cannot be started.
 */
#define _GNU_SOURCE /* O_PATH */
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static char *names;    /* the list, each name ended by a NUL */
static size_t *starts; /* offset of each name in `names` */
static size_t name_count;
static atomic_size_t next_name;

static int named_exe(const char *s) {
  const char *last = strrchr(s, '/');
  const char *dot = strchr(last != NULL ? last + 1 : s, '.');
  if (dot == NULL) return 0;
  return (dot[1] | 0x20) == 'e' && (dot[2] | 0x20) == 'x' && (dot[3] | 0x20) == 'e';
}

/* "/proc/thread-self/fd/N" into p. */
static void fd_path(char *p, int fd) {
  static const char prefix[] = "/proc/thread-self/fd/";
  char digits[12];
  int n = 0;
  memcpy(p, prefix, sizeof prefix - 1);
  p += sizeof prefix - 1;
  do {
    digits[n++] = (char)('0' + fd % 10);
    fd /= 10;
  } while (fd != 0);
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
}

static void one(const char *s, unsigned char *disk) {
  struct stat st;
  int found = open(s, O_PATH | O_CLOEXEC);
  if (found < 0) return;
  if (fstat(found, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(found);
    return;
  }
  char again[40];
  fd_path(again, found);
  int fd = open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(found);
  if (fd < 0) return;
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    unsigned char header[16];
    ssize_t got = pread(fd, header, sizeof header, 0);
    if (got >= 2 && header[0] == 0x1a && header[1] >= 2 && header[1] <= 0x0b && st.st_size >= 2)
      (void)pread(fd, header, 1, st.st_size - 2);
    if (named_exe(s)) {
      static const off_t blocks[] = {0, 8181, 16362, 45989};
      for (size_t i = 0; i < sizeof blocks / sizeof blocks[0]; ++i)
        if (pread(fd, disk, 8192, blocks[i]) < 12) break;
    }
  }
  close(fd);
}

static void *worker(void *arg) {
  unsigned char *disk = arg;
  for (;;) {
    size_t i = atomic_fetch_add(&next_name, 1);
    if (i >= name_count) return NULL;
    one(names + starts[i], disk);
  }
}

int main(int argc, char **argv) {
  long threads = argc > 1 ? strtol(argv[1], NULL, 10) : 1;
  if (threads < 1 || threads > 4096) return 2;
  size_t size = 0, room = 1 << 20;
  names = malloc(room + 1);
  for (;;) {
    if (names == NULL) return 2;
    ssize_t got = read(STDIN_FILENO, names + size, room - size);
    if (got < 0) return 2;
    if (got == 0) break;
    size += (size_t)got;
    if (size == room) names = realloc(names, (room *= 2) + 1);
  }
  names[size] = '\n';
  size_t lines = 0;
  for (size_t i = 0; i <= size; ++i) lines += names[i] == '\n';
  starts = malloc((lines + 1) * sizeof *starts);
  if (starts == NULL) return 2;
  size_t begin = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (names[i] != '\n') continue;
    if (i > begin) starts[name_count++] = begin;
    names[i] = '\0';
    begin = i + 1;
  }
  pthread_t *ids = malloc((size_t)threads * sizeof *ids);
  unsigned char *disks = malloc((size_t)threads * 8192);
  if (ids == NULL || disks == NULL) return 2;
  for (long t = 0; t < threads; ++t)
    if (pthread_create(&ids[t], NULL, worker, disks + (size_t)t * 8192) != 0) return 2;
  for (long t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  return 0;
}
