/* A C99 program outside TOLVE's tree that uses the installed library the
 * way any C user would:
 *
 *   cc -std=c99 main.c $(pkg-config --cflags --libs tolve)
 *
 * tolve_c_consumer FILE EXT... prints "FORMAT STATUS" (FORMAT "-" when
 * there is none; STATUS read, missing or not-opened) and exits with
 * tolve_match_result() for the list, which is what tolve exits with. */
#include <stdio.h>
#include <string.h>
#include <tolve/tolve.h>

int main(int argc, char **argv) {
  tolve_result r;
  unsigned char buffer[TOLVE_SCAN_BUFFER_SIZE];
  const char *status;

  if (argc < 2) {
    fprintf(stderr, "usage: tolve_c_consumer FILE EXT... (libtolve %s)\n", tolve_version());
    return 2;
  }
  tolve_identify_with_buffer(argv[1], buffer, sizeof buffer, &r);
  status = r.status == TOLVE_STATUS_READ      ? "read"
           : r.status == TOLVE_STATUS_MISSING ? "missing"
                                              : "not-opened";
  printf("%s %s\n", r.format != NULL ? r.format : "-", status);
  if (r.format != NULL && strcmp(r.format, tolve_format_name(r.outcome)) != 0) return 3;
  return tolve_match_result(&r, argv[1], (const char *const *)(argv + 2), (size_t)(argc - 2));
}
