// The report's one output stream: standard output, line-buffered towards a
// terminal and fully buffered otherwise.  Write failures are ignored; the
// run's exit code never depends on them.
#pragma once

#include <string_view>

namespace tolve::out {

void start();  // picks the buffering; call once first
void text(std::string_view s);
// A file name or list entry: a to z printed as A to Z; towards a terminal
// every control byte as "\ooo" (platform/terminal.h), so that no name can
// drive it.  Towards a pipe or a file the bytes go out as they are.
void echo(std::string_view s);
void number(unsigned n);
void flush();

}  // namespace tolve::out
