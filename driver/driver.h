// The run of the program from the command line to the exit code.
#pragma once

namespace tolve {

// Prints the report line and ends the process with `code`.  The one way out
// of a run.
[[noreturn]] void report_and_exit(int code);

// The whole run; never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace tolve
