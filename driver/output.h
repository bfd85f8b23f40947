// The report's one output stream: standard output, line-buffered towards a
// terminal and fully buffered otherwise.  Write failures are ignored; the
// run's exit code never depends on them.
#pragma once

#include <string_view>

namespace tolve::out {

void start();  // picks the buffering; call once first
void text(std::string_view s);
void text_upper(std::string_view s);  // a to z printed as A to Z
void number(int n);
void flush();

}  // namespace tolve::out
