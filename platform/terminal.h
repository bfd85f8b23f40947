// Names written to a terminal: the programs echo file names and list
// entries as given, and a name may hold bytes that drive the terminal (an
// ESC sequence clears the screen or sets the window title).  Towards a
// terminal every control byte, 00 to 1F and 7F, is shown as a backslash and
// three octal digits ("\033" for ESC, "\012" for a line feed); every other
// byte, and everything towards a pipe or a file, goes out unchanged.
#pragma once

#include <cstddef>

namespace tolve::plat {

constexpr std::size_t kVisibleControlSize = 4;

constexpr bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The visible form of control byte `c`, "\ooo", into out[0..3].
constexpr void visible_control(unsigned char c, char* out) {
  out[0] = '\\';
  out[1] = static_cast<char>('0' + (c >> 6));
  out[2] = static_cast<char>('0' + ((c >> 3) & 7));
  out[3] = static_cast<char>('0' + (c & 7));
}

}  // namespace tolve::plat
