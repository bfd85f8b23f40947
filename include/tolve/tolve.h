/* TOLVE's identification as a C library: the format of one file, decided
 * from its content alone, and the exit code that the tolve program would
 * return for that file and an extension list, exactly as tolve decides
 * them, without its report.
 *
 *   #include <tolve/tolve.h>
 *
 *   tolve_result r;
 *   tolve_identify("upload.bin", &r);
 *   if (r.format != NULL) printf("%s\n", r.format);        "ZIP", "GIF", ...
 *
 *   const char *exts[] = {"zip", "arj", "lzh"};
 *   switch (tolve_match("upload.bin", exts, 3)) { case 1: ... }
 *
 *   cc app.c $(pkg-config --cflags --libs tolve)
 *
 * The library is POSIX only, usable from C99 and C++.  Every function is
 * reentrant and thread-safe: it keeps no state between calls, allocates
 * nothing, prints nothing and never writes the file it reads.  Nothing is
 * thrown across this interface.  See tolve(3).
 */
#ifndef TOLVE_TOLVE_H
#define TOLVE_TOLVE_H

#include <stddef.h>

#if defined(TOLVE_BUILDING_LIBRARY) && defined(__GNUC__)
#define TOLVE_API __attribute__((visibility("default")))
#else
#define TOLVE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Outcome codes (tolve_result.outcome).
 *   0 to 8   an archive: ARC, ARJ, HYP, LZH, PAK, RAR, SQZ, ZIP, ZOO, in
 *            this order (a self-extracting .EXE gives the archive it holds)
 *   87, 89   a GIF image, version 87a or 89a
 *   99       a JPG image
 *   100      a BMP image
 *   -1       the file was read but its format is none of these
 *   200      the file was not read (see tolve_result.status) */
#define TOLVE_OUTCOME_ARC 0
#define TOLVE_OUTCOME_ARJ 1
#define TOLVE_OUTCOME_HYP 2
#define TOLVE_OUTCOME_LZH 3
#define TOLVE_OUTCOME_PAK 4
#define TOLVE_OUTCOME_RAR 5
#define TOLVE_OUTCOME_SQZ 6
#define TOLVE_OUTCOME_ZIP 7
#define TOLVE_OUTCOME_ZOO 8
#define TOLVE_OUTCOME_GIF87A 87
#define TOLVE_OUTCOME_GIF89A 89
#define TOLVE_OUTCOME_JPG 99
#define TOLVE_OUTCOME_BMP 100
#define TOLVE_OUTCOME_UNIDENTIFIED (-1)
#define TOLVE_OUTCOME_NOT_OPENED 200

/* tolve_result.status */
#define TOLVE_STATUS_READ 0    /* the file was opened and read */
#define TOLVE_STATUS_MISSING 1 /* the name reaches nothing (tolve: 115) */
#define TOLVE_STATUS_NOT_OPENED                   \
  2 /* it exists but was not opened (tolve: 120): \
       not a regular file, not readable, locked by a writer */

/* The exit codes of tolve besides the list positions 1 to 255. */
#define TOLVE_EXIT_NO_MATCH 98
#define TOLVE_EXIT_USAGE 99
#define TOLVE_EXIT_MISSING 115
#define TOLVE_EXIT_NOT_OPENED 120
#define TOLVE_EXIT_POSITION_TOO_LARGE 121

/* Size of the buffer the self-extractor scan of an .EXE reads into. */
#define TOLVE_SCAN_BUFFER_SIZE 8192

typedef struct tolve_result {
  int outcome;        /* an outcome code */
  int status;         /* TOLVE_STATUS_READ, _MISSING or _NOT_OPENED */
  int error;          /* for _MISSING and _NOT_OPENED the errno value of the
                         step that failed (ENOENT, EACCES, EISDIR for a
                         directory, ENODEV for a FIFO, socket or device,
                         EWOULDBLOCK for a file on which a writer holds
                         an exclusive flock());
                         0 for _READ */
  const char *format; /* "ARC" ... "ZOO", "GIF", "JPG" or "BMP"; NULL when
                         nothing was identified or the file was not read.
                         A static text, valid for the whole run. */
} tolve_result;

/* Identifies the file named `path`, as tolve does.  The name reaches the
 * file system as given (no case folding).  Only a regular file is opened
 * (a directory, FIFO, socket or device is refused without being opened,
 * even when it is renamed over the name while the call looks at it: the
 * name is looked at through an O_PATH descriptor and the file found is
 * opened through /proc/thread-self/fd; without /proc it is opened by its
 * name again and refused when it is then not a regular file), read-only
 * and under a shared advisory flock() while it is read: other readers, in
 * this process or another, never stop it; a file on which a writer holds
 * an exclusive flock() is not opened.  The first 16 bytes decide, plus one
 * byte near the end for the ARC family, plus, when the text after the
 * first "." of the last component of `path` (after its last "/") begins
 * with EXE (any case) and the header decided nothing, a scan for
 * self-extractor markers of at most five reads of 8 KiB, through a buffer
 * on this call's stack.  Fills *result when it is not NULL and returns the
 * outcome.  A NULL path is a name that reaches nothing (ENOENT). */
TOLVE_API int tolve_identify(const char *path, tolve_result *result);

/* The same with the caller's scan buffer of `size` bytes, which must be at
 * least TOLVE_SCAN_BUFFER_SIZE (only that much is used); with a smaller or
 * NULL buffer the call uses one of its own. */
TOLVE_API int tolve_identify_with_buffer(const char *path, unsigned char *buffer, size_t size,
                                         tolve_result *result);

/* The exit code that `tolve path extensions[0] ... extensions[count-1]`
 * returns: the list position (from 1) of the first entry that matches, 98
 * when none does, 115 when the name reaches nothing, 120 when the file
 * cannot be opened, 121 when the first match stands above position 255,
 * and 99 when count is 0 (tolve's usage error).  Only the first three
 * characters of an entry count, in any case; the entries are not changed.
 * A file of unknown content matches by the extension token of the last
 * component of `path` (tolve(1)).  A NULL path or entry counts as an empty
 * text. */
TOLVE_API int tolve_match(const char *path, const char *const *extensions, size_t count);

/* The exit code for a file already identified into *result under the name
 * `path`: what tolve_match() returns, without looking at the file again. */
TOLVE_API int tolve_match_result(const tolve_result *result, const char *path,
                                 const char *const *extensions, size_t count);

/* The format name of an outcome code ("ZIP", "GIF", ...), or NULL for -1,
 * 200 and every other code.  A static text. */
TOLVE_API const char *tolve_format_name(int outcome);

/* The library's version, "1.22.0". */
TOLVE_API const char *tolve_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLVE_TOLVE_H */
