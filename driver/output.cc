#include "driver/output.h"

#include <cstring>

#include "identify/formats.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace tolve::out {
namespace {

char buffer[4096];
std::size_t used = 0;
bool terminal = false;  // line-buffered, control bytes of names made visible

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
    if (terminal && std::memchr(dst, '\n', take) != nullptr) newline = true;
    used += take;
    s += take;
    n -= take;
  }
  if (newline) flush();
}

// A name towards a terminal: the runs between control bytes as they are
// (upper-cased), each control byte in its visible form.
void put_visible(const char* s, std::size_t n) {
  char shown[plat::kVisibleControlSize];
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!plat::is_control(c)) continue;
    put(s + start, i - start, true);
    plat::visible_control(c, shown);
    put(shown, sizeof shown, false);
    start = i + 1;
  }
  put(s + start, n - start, true);
}

}  // namespace

void start() { terminal = plat::stdout_is_terminal(); }

void text(std::string_view s) { put(s.data(), s.size(), false); }

void echo(std::string_view s) {
  if (terminal) {
    put_visible(s.data(), s.size());
  } else {
    put(s.data(), s.size(), true);
  }
}

void number(unsigned n) {
  char digits[10];  // the digits of the largest unsigned, 4294967295
  char* end = digits + sizeof digits;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  put(p, static_cast<std::size_t>(end - p), false);
}

void flush() {
  if (used > 0) plat::write_stdout(buffer, used);
  used = 0;
}

}  // namespace tolve::out
