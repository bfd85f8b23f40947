/*
 * Compares names on at most three bytes and finds a format's index by linear search, the first
 * match winning.
 */
#include "identify/formats.h"

namespace tolve {

bool equal3(const char* a, const char* b) {
  for (int i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return false;
    if (a[i] == '\0') return true;
  }
  return true;
}

int find_format(const char* name, const FormatTable& table) {
  for (int i = 0; i < table.count && i < kMaxFormats; ++i) {
    if (equal3(table.names[i], name)) return i;
  }
  return -1;
}

}  // namespace tolve
