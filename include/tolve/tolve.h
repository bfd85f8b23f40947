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
 * nothing (but tolve_identify_many(), for the threads of its call), prints
 * nothing and never writes the file it reads.  Nothing is thrown across
 * this interface.  See tolve(3).
 *
 * What libtolve.so.1 promises.  A program built against this header runs
 * with every later libtolve.so.1:
 *   - tolve_result's layout (its members, their types and their order) is
 *     fixed for libtolve.so.1; it is never extended;
 *   - a function, once exported, keeps its declaration and its behaviour,
 *     under the symbol version it came with;
 *   - additions are new functions (and new types of their own), exported
 *     under a newer symbol version (TOLVE_1, then TOLVE_1.1, ...); each
 *     function below says which release and which symbol version brought
 *     it.  A program that calls a newer function needs a library at least
 *     that new: at build time, TOLVE_VERSION_NUMBER of <tolve/tolve_version.h>
 *     (included here) tells which release the headers are; at run time,
 *     tolve_version() tells which one is loaded;
 *   - a change that breaks any of this would come with libtolve.so.2.
 */
#ifndef TOLVE_TOLVE_H
#define TOLVE_TOLVE_H

#include <stddef.h>
#include <stdint.h>

#include "tolve/tolve_version.h"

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

/* tolve_result.status.  Other values may be added: any status other than
 * TOLVE_STATUS_READ means that the file was not read, and its outcome is
 * TOLVE_OUTCOME_NOT_OPENED. */
#define TOLVE_STATUS_READ 0    /* the file was opened and read */
#define TOLVE_STATUS_MISSING 1 /* the name reaches nothing (tolve: 115) */
#define TOLVE_STATUS_NOT_OPENED                   \
  2 /* it exists but was not opened (tolve: 120): \
       not a regular file, not readable, locked by a writer */
#define TOLVE_STATUS_READ_FAILED                    \
  3 /* it was opened, but a read failed (EIO, ...); \
       tolve_match_result() gives 120 */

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
                         for _READ_FAILED that of the read; 0 for _READ */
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
 * outcome.  A NULL path is a name that reaches nothing (ENOENT).
 * Since 1.22.0 (TOLVE_1). */
TOLVE_API int tolve_identify(const char *path, tolve_result *result);

/* The same with the caller's scan buffer of `size` bytes, which must be at
 * least TOLVE_SCAN_BUFFER_SIZE (only that much is used); with a smaller or
 * NULL buffer the call uses one of its own.
 * Since 1.22.0 (TOLVE_1). */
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
 * text.
 * Since 1.22.0 (TOLVE_1). */
TOLVE_API int tolve_match(const char *path, const char *const *extensions, size_t count);

/* The exit code for a file already identified into *result under the name
 * `path`: what tolve_match() returns, without looking at the file again.
 * Since 1.22.0 (TOLVE_1). */
TOLVE_API int tolve_match_result(const tolve_result *result, const char *path,
                                 const char *const *extensions, size_t count);

/* The format name of an outcome code ("ZIP", "GIF", ...), or NULL for -1,
 * 200 and every other code.  A static text.
 * Since 1.22.0 (TOLVE_1). */
TOLVE_API const char *tolve_format_name(int outcome);

/* The loaded library's version, "MAJOR.MINOR.PATCH" (a static text): the
 * TOLVE_VERSION_STRING it was built with.
 * Since 1.22.0 (TOLVE_1). */
TOLVE_API const char *tolve_version(void);

/* Sources other than a named file (symbol version TOLVE_1.1).
 *
 * Each takes `name`, the object's name or path, or NULL for none: it plays
 * the part a path plays for tolve_identify(), and only there: it decides
 * whether the self-extractor scan runs (an .EXE) and the extension step,
 * by its last component as a path does, and nothing is opened by it.  For
 * the same bytes and name every source gives the result tolve_identify()
 * gives on a file that holds those bytes under that name.  Bytes in memory,
 * a reader and runs are read no further than tolve_ranges() names; a
 * descriptor is read as a named file is, the scan's blocks of 8 KiB whole,
 * since its reads cost no more.  A read
 * that fails gives the outcome TOLVE_OUTCOME_NOT_OPENED, the status
 * TOLVE_STATUS_READ_FAILED and the read's errno value in result->error.
 * The scan reads through a buffer on the call's stack.  Each fills *result
 * when it is not NULL and returns the outcome. */

/* `size` bytes at `bytes` (NULL with size 0 is an empty object; NULL with
 * another size fails with EINVAL).
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_identify_memory(const void *bytes, size_t size, const char *name,
                                    tolve_result *result);

/* The open descriptor `fd`, read with pread(): its file offset is not
 * moved, no lock is taken and it is not closed.  A descriptor that cannot
 * be read at an offset fails as its pread() does (ESPIPE for a pipe or
 * socket, EISDIR for a directory, EBADF).
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_identify_descriptor(int fd, const char *name, tolve_result *result);

/* A reader: read_at(context, offset, buffer, count) puts up to `count`
 * bytes of the object from `offset` into `buffer` and returns how many it
 * put there (0 at the end), or a negative errno value (-EIO) on failure,
 * which then stands in result->error.  It is never asked for a byte at or
 * past `size`, and a request it answers short is asked again for the rest
 * until it returns 0; returning more than `count` fails with EIO.  It is
 * asked only for bytes of the runs tolve_ranges() names (the header, the
 * tail byte, the bytes the scan examines), on the calling thread, a few
 * times per call.
 * Since 1.22.1 (TOLVE_1.1). */
typedef long (*tolve_read_at)(void *context, uint64_t offset, void *buffer, size_t count);
TOLVE_API int tolve_identify_reader(tolve_read_at read_at, void *context, uint64_t size,
                                    const char *name, tolve_result *result);

/* A run of an object's bytes: `length` bytes from `offset`, held at
 * `bytes` for tolve_identify_ranges() (tolve_ranges() leaves it NULL). */
typedef struct tolve_range {
  uint64_t offset;
  uint64_t length;
  const unsigned char *bytes;
} tolve_range;

/* The most runs tolve_ranges() gives in this version. */
#define TOLVE_RANGES_MAX 3

/* The runs of bytes the decision may read on an object of `size` bytes
 * named `name`, whatever its content: its first 16 bytes, its second-to-
 * last byte and, when `name` sends it to the self-extractor scan, the
 * bytes the scan examines (within the first 48,011), in file order, none
 * overlapping or adjacent to another.  Writes the first `capacity` of them
 * into `ranges` and returns how many there are (TOLVE_RANGES_MAX at most
 * today); a caller fetches them in one round trip and hands them to
 * tolve_identify_ranges().
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API size_t tolve_ranges(uint64_t size, const char *name, tolve_range *ranges,
                              size_t capacity);

/* Identifies an object of `size` bytes named `name` from `count` runs of
 * its bytes alone, as tolve_identify() does the whole file.  The runs may
 * come in any order and overlap; together they must hold every run
 * tolve_ranges(size, name) gives (a run with NULL bytes holds nothing),
 * or the call reads nothing and fails with ENODATA.
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_identify_ranges(uint64_t size, const char *name, const tolve_range *ranges,
                                    size_t count, tolve_result *result);

/* The loaded library's version as MAJOR * 10000 + MINOR * 100 + PATCH: the
 * TOLVE_VERSION_NUMBER it was built with.  A program that must also run
 * with a library older than this function reads tolve_version() instead.
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_version_number(void);

/* Identifies paths[0] to paths[count - 1], each exactly as
 * tolve_identify(paths[i], &results[i]) would, and fills results[i] for
 * paths[i]: the results keep the order of the paths, whatever thread
 * finished first, and a path listed twice gets the same result twice.  A
 * NULL entry is a name that reaches nothing (ENOENT).
 * The work is shared among up to `jobs` threads that the call starts and
 * joins before it returns (1: the calling thread alone; 0: one for each
 * processor this process may run on, and up to four for each while the
 * threads wait for a disk that is not in the page cache), never more than
 * one for each path, at most 1024.  The threads take the first paths one
 * at a time, and then as many at a time as take them about a millisecond
 * (at most 32), so that a short list, or one on slow storage, has as many
 * paths in progress at once as there are threads.  When threads or memory cannot be had the call
 * uses fewer, down to the calling thread alone; the results are the same.  Its threads block the
 * asynchronous signals, so that the process's signals go to the caller's threads.  Returns 0 once
 * every result is filled, or -1 with errno EINVAL, filling nothing, when count is not 0 and paths
 * or results is NULL. Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_identify_many(const char *const *paths, size_t count, unsigned jobs,
                                  tolve_result *results);

/* tolve_identify_many() that the caller can stop: once *stop is not 0
 * (stored from another thread with an atomic store, such as
 * __atomic_store_n(&stop, 1, __ATOMIC_RELEASE), or from a signal handler
 * as a volatile sig_atomic_t), no path is begun any more, and the call returns as soon
 * as the paths in progress are done (a read of a file system that hangs
 * keeps it waiting for as long as that read; every other wait of the call
 * ends within about 100 ms).  Each path not identified gets the outcome
 * TOLVE_OUTCOME_NOT_OPENED, the status TOLVE_STATUS_NOT_OPENED and the
 * error ECANCELED.  Returns 0 once every result is filled as
 * tolve_identify_many() fills it (a stop that comes later changes
 * nothing), -1 with errno ECANCELED when the call stopped first, and -1
 * with errno EINVAL, filling nothing, for the arguments that
 * tolve_identify_many() refuses.  A NULL stop is never set.
 * Since 1.22.2 (TOLVE_1.2). */
TOLVE_API int tolve_identify_many_until(const char *const *paths, size_t count, unsigned jobs,
                                        tolve_result *results, const volatile int *stop);

/* The answer explained (symbol version TOLVE_1.1). */

/* tolve_explanation.rule: what decided the outcome.  The header rules read
 * the first 16 bytes; the sfx- rules are the markers that the scan of an
 * .EXE finds (see tolve(3) for each rule's bytes). */
#define TOLVE_RULE_NONE 0        /* nothing: the content is unknown */
#define TOLVE_RULE_ZIP_HEADER 1  /* "PK" 03 04 and the version needed */
#define TOLVE_RULE_ARJ_HEADER 2  /* 60 EA */
#define TOLVE_RULE_LZH_HEADER 3  /* "-lh" at offset 2 */
#define TOLVE_RULE_RAR_HEADER 4  /* "Rar!" 1A 07 */
#define TOLVE_RULE_PAK_TAIL 5    /* 1A, method 02-0B, FE as second-to-last byte */
#define TOLVE_RULE_ARC_NAME 6    /* 1A, method 02-09, a member name and NUL */
#define TOLVE_RULE_HYP_HEADER 7  /* 1A "HP" or 1A "ST" */
#define TOLVE_RULE_ZOO_HEADER 8  /* "ZOO 2." */
#define TOLVE_RULE_SQZ_HEADER 9  /* "HLSQZ" */
#define TOLVE_RULE_GIF_HEADER 10 /* "GIF87a" or "GIF89a" */
#define TOLVE_RULE_JPG_HEADER 11 /* FF D8 FF */
#define TOLVE_RULE_BMP_HEADER 12 /* "BM" and byte 5 00 */
#define TOLVE_RULE_SFX_ZIP 13    /* "PK" 03 04 and the version, in an .EXE */
#define TOLVE_RULE_SFX_ARJ 14    /* "aRJsfX" */
#define TOLVE_RULE_SFX_LZH 15    /* "'s SFX" */
#define TOLVE_RULE_SFX_RAR 16    /* "RSFX" */
#define TOLVE_RULE_SFX_SQZ 17    /* "SQZ", and "SFX" 7 bytes on */
/* The name's extension (never, as the library fills its format table). */
#define TOLVE_RULE_EXTENSION 18

/* tolve_explanation.name_agreement: the name's extension (the text after
 * the last "." of its last component) against the content.
 *   UNCHECKED     nothing to compare: the content is unknown and the
 *                 extension is none of the formats' (or the file was not
 *                 read)
 *   AGREES        one the content's format goes by
 *   DISAGREES     another one; or the content is unknown and the extension
 *                 names a format: a text file named photo.jpg
 *   NO_EXTENSION  the content is identified, the name has no extension */
#define TOLVE_NAME_UNCHECKED 0
#define TOLVE_NAME_AGREES 1
#define TOLVE_NAME_DISAGREES 2
#define TOLVE_NAME_NO_EXTENSION 3

typedef struct tolve_explanation {
  size_t size;                     /* set by the caller: sizeof(tolve_explanation).
                                      The library writes only as far as it reaches,
                                      so that a caller built against this header
                                      keeps working when later versions add members
                                      at the end. */
  tolve_result result;             /* what tolve_identify() gives */
  const char *mime;                /* the media type of what the file is ("application/
                                      zip", "image/jpeg", ...; for a self-extractor the
                                      program's, "application/x-ms-dos-executable");
                                      "application/octet-stream" for unknown content;
                                      NULL when the file was not read */
  const char *carried_mime;        /* a self-extractor's archive ("application/
                                      zip", ...); NULL otherwise */
  const char *container;           /* "exe" for a self-extractor; NULL otherwise */
  const char *rule_name;           /* "zip-header", ..., "sfx-zip", ..., "none";
                                      NULL when the file was not read */
  const char *suggested_extension; /* the extension the content goes by,
                                      lower case ("zip", "jpg", "exe" for a
                                      self-extractor); NULL for unknown
                                      content or a file not read */
  long long offset;                /* file offset of bytes[0]: where the signature or
                                      marker stood; -1 when no rule decided */
  long long tail_offset;           /* TOLVE_RULE_PAK_TAIL: where the FE stood (the
                                      file's size minus 2); -1 otherwise */
  int rule;                        /* TOLVE_RULE_* */
  int name_agreement;              /* TOLVE_NAME_* */
  unsigned length;                 /* bytes[0] to bytes[length-1] are the file's bytes
                                      the rule decided on (at most 16); the bytes
                                      after them are 0 */
  unsigned char bytes[16];
} tolve_explanation;

/* Identifies the file named `path` as tolve_identify() does, and explains
 * the answer into *explanation: the media type, the rule and the bytes it
 * decided on, and the name's extension against the content.  The name
 * compared is `path`'s last component.  The caller sets
 * explanation->size first; nothing beyond the first `size` bytes is
 * written, and `size` itself is left alone.  A NULL explanation is
 * allowed.  All texts are static.  Returns the outcome.
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_explain(const char *path, tolve_explanation *explanation);

/* The same for the other sources: explanation->result is what
 * tolve_identify_memory() gives for the same arguments, and the name
 * compared is `name` (NULL: none, so no extension).
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_explain_memory(const void *bytes, size_t size, const char *name,
                                   tolve_explanation *explanation);

/* The same, as tolve_identify_descriptor().
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_explain_descriptor(int fd, const char *name, tolve_explanation *explanation);

/* The same, as tolve_identify_reader().
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_explain_reader(tolve_read_at read_at, void *context, uint64_t size,
                                   const char *name, tolve_explanation *explanation);

/* The same, as tolve_identify_ranges().
 * Since 1.22.1 (TOLVE_1.1). */
TOLVE_API int tolve_explain_ranges(uint64_t size, const char *name, const tolve_range *ranges,
                                   size_t count, tolve_explanation *explanation);

#ifdef __cplusplus
}
#endif

#endif /* TOLVE_TOLVE_H */
