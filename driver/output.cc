#include "driver/output.h"

#include <cstring>

#include "identify/formats.h"
#include "platform/process.h"

namespace tolve::out {
namespace {

char buffer[4096];
std::size_t used = 0;
bool line_buffered = false;

void put(const char* s, std::size_t n, bool upper) {
  bool newline = false;
  while (n > 0) {
    if (used == sizeof buffer) flush();
    std::size_t room = sizeof buffer - used;
    std::size_t take = n < room ? n : room;
    char* dst = buffer + used;
    if (upper) {
      for (std::size_t i = 0; i < take; ++i) dst[i] = upper_ascii(s[i]);
    } else {
      std::memcpy(dst, s, take);
    }
    if (line_buffered && std::memchr(dst, '\n', take) != nullptr) newline = true;
    used += take;
    s += take;
    n -= take;
  }
  if (newline) flush();
}

}  // namespace

void start() { line_buffered = plat::stdout_is_terminal(); }

void text(std::string_view s) { put(s.data(), s.size(), false); }

void text_upper(std::string_view s) { put(s.data(), s.size(), true); }

void number(int n) {
  char digits[12];
  char* end = digits + sizeof digits;
  char* p = end;
  // Negative numbers through their magnitude as unsigned, so INT_MIN works.
  unsigned magnitude = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (n < 0) *--p = '-';
  put(p, static_cast<std::size_t>(end - p), false);
}

void flush() {
  if (used > 0) plat::write_stdout(buffer, used);
  used = 0;
}

}  // namespace tolve::out
