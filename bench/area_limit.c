/* The least a program doing tolve-batch's work must cost, over a list of
 * names read from standard input, one per line: per name only the system
 * calls the identification needs, and one output line, buffered as
 * tolve-batch buffers its records.
 *
 *   area_limit < LIST > RECORDS
 *
 * Per name: open with O_PATH (existence), fstat of it (the kind), open of
 * the same object through /proc/thread-self/fd/N, close of the O_PATH
 * descriptor, flock, the 16-byte header read, close.  A header opening
 * with 1A (the ARC family) adds the seek to the second-to-last byte and
 * its read; a name ending in .exe
 * (any letter case) adds the scan's first block (seek to 0, read of 8192
 * bytes), which is all the scan reads when the marker sits in that block,
 * as in the benchmark's .EXE files.  It decides nothing else: the line it
 * writes is "0<TAB>-<TAB>NAME".  Output goes out when 64 KiB are
 * buffered and before every read of more names.
 *
 * Built with gcc -O2 -static.  No stdio, no malloc.
 */
#define _GNU_SOURCE /* O_PATH */
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static char in[65536];
static char name[8192];
static char out[65536 + 8192 + 16];
static size_t out_len;
static unsigned char disk[8192];

static void flush(void) {
  size_t done = 0;
  while (done < out_len) {
    ssize_t n = write(STDOUT_FILENO, out + done, out_len - done);
    if (n <= 0) _exit(2);
    done += (size_t)n;
  }
  out_len = 0;
}

static int ends_in_exe(const char *s, size_t n) {
  if (n < 4 || s[n - 4] != '.') return 0;
  const char *e = s + n - 3;
  return (e[0] | 0x20) == 'e' && (e[1] | 0x20) == 'x' && (e[2] | 0x20) == 'e';
}

/* "/proc/thread-self/fd/N" into p. */
static void fd_path(char *p, int fd) {
  static const char prefix[] = "/proc/thread-self/fd/";
  char digits[12];
  int k = 0;
  memcpy(p, prefix, sizeof prefix - 1);
  p += sizeof prefix - 1;
  do {
    digits[k++] = (char)('0' + fd % 10);
    fd /= 10;
  } while (fd != 0);
  while (k > 0) *p++ = digits[--k];
  *p = '\0';
}

static void one(const char *s, size_t n) {
  struct stat st;
  int found = open(s, O_PATH | O_CLOEXEC);
  if (found >= 0 && fstat(found, &st) == 0 && S_ISREG(st.st_mode)) {
    char again[40];
    fd_path(again, found);
    int fd = open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    close(found);
    found = -1;
    if (fd >= 0) {
      if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        unsigned char header[16];
        ssize_t got = read(fd, header, sizeof header);
        if (got > 0 && header[0] == 0x1a) {
          (void)lseek(fd, -2, SEEK_END);
          (void)read(fd, header, 1);
        }
        if (ends_in_exe(s, n)) {
          (void)lseek(fd, 0, SEEK_SET);
          (void)read(fd, disk, sizeof disk);
        }
      }
      close(fd);
    }
  }
  if (found >= 0) close(found);
  memcpy(out + out_len, "0\t-\t", 4);
  memcpy(out + out_len + 4, s, n);
  out[out_len + 4 + n] = '\n';
  out_len += n + 5;
  if (out_len >= 65536) flush();
}

int main(void) {
  size_t have = 0; /* bytes of a name cut by the end of the buffer */
  for (;;) {
    flush();
    ssize_t got = read(STDIN_FILENO, in, sizeof in);
    if (got <= 0) break;
    const char *p = in, *end = in + got;
    while (p < end) {
      const char *nl = memchr(p, '\n', (size_t)(end - p));
      size_t n = (size_t)((nl != NULL ? nl : end) - p);
      if (have + n >= sizeof name)
        n = sizeof name - 1 - have; /* longer names are not in the area */
      memcpy(name + have, p, n);
      have += n;
      if (nl == NULL) break;
      name[have] = '\0';
      one(name, have);
      have = 0;
      p = nl + 1;
    }
  }
  if (have > 0) {
    name[have] = '\0';
    one(name, have);
  }
  flush();
  _exit(0);
}
