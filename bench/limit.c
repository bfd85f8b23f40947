/* The least a program doing tolve's work must cost: the same file I/O as
 * tolve for one run, and nothing else.  It examines no byte it reads.
 *
 *   limit FILE EXT...
 *
 * For any name: open with O_PATH (existence, without opening anything for
 * reading), fstat of it (the kind), open of the same object through
 * /proc/thread-self/fd/N, close of the O_PATH descriptor, flock, read of
 * the 16-byte header, close, one write of a report of about the
 * size of tolve's to standard output, exit.  For a name ending in .exe
 * (any letter case) the self-extractor scan's reads come between the
 * header read and the close: blocks of 8192 bytes at offsets 0, 8181 and
 * 16362, then the jump to 46000 and the step back to 45989, one more block;
 * a read of fewer than 12 bytes ends the scan early, as in tolve.
 *
 * Built with gcc -O2 -static, like tolve, so that both pay the same C
 * library start-up.  No stdio, no malloc: they would add system calls.
 */
#define _GNU_SOURCE /* O_PATH */
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tolve/tolve_version.h"

#define TEXT(x) #x
#define NUMBER(x) TEXT(x)
#define MAJOR_MINOR NUMBER(TOLVE_VERSION_MAJOR) "." NUMBER(TOLVE_VERSION_MINOR)

static unsigned char disk[8192];

static const char report[] =
    "\nTOLVE/2 - Archive and Image Type Identifier - Version " MAJOR_MINOR " (32-bit OS/2)\n"
    "Free software under the MIT licence; reports a file's format through its exit code.\n"
    "\n"
    "   Identifying file:  SAMPLE.ZIP\n"
    "   Extension list:    ZIP \n"
    "\n"
    "File type is 'ZIP'...matched with extension #1 in list.\n"
    "\n"
    "TOLVE " MAJOR_MINOR " ran successfully.  Exit code: 1\n";

static int ends_in_exe(const char *name) {
  size_t n = strlen(name);
  if (n < 4 || name[n - 4] != '.') return 0;
  const char *e = name + n - 3;
  return (e[0] | 0x20) == 'e' && (e[1] | 0x20) == 'x' && (e[2] | 0x20) == 'e';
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

/* One block of the scan; nonzero when the scan goes on. */
static int block(int fd) { return read(fd, disk, sizeof disk) >= 12; }

int main(int argc, char **argv) {
  if (argc < 3) _exit(99);
  const char *name = argv[1];
  struct stat st;
  int found = open(name, O_PATH | O_CLOEXEC);
  if (found < 0) _exit(115);
  if (fstat(found, &st) != 0 || !S_ISREG(st.st_mode)) _exit(120);
  char again[40];
  fd_path(again, found);
  int fd = open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  (void)close(found);
  if (fd < 0) _exit(120);
  (void)flock(fd, LOCK_SH | LOCK_NB);
  unsigned char header[16];
  (void)read(fd, header, sizeof header);
  if (ends_in_exe(name)) {
    (void)lseek(fd, 0, SEEK_SET);
    if (block(fd)) {
      (void)lseek(fd, -11, SEEK_CUR);
      if (block(fd)) {
        (void)lseek(fd, -11, SEEK_CUR);
        if (block(fd)) {
          (void)lseek(fd, 46000, SEEK_SET);
          (void)lseek(fd, -11, SEEK_CUR);
          (void)block(fd);
        }
      }
    }
  }
  (void)close(fd);
  (void)write(STDOUT_FILENO, report, sizeof report - 1);
  _exit(1);
}
