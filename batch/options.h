// The command line of tolve-batch.
#pragma once

#include <cstddef>
#include <string>

namespace tolve::batch {

struct Options {
  bool null_separated = false;       // -0: names and records end in NUL
  bool json = false;                 // --json: JSON Lines records
  bool summary = false;              // --summary: counts on standard error at the end
  int jobs = 0;                      // -j N; 0 until chosen
  const char* files_from = nullptr;  // --files-from FILE ("-": standard input)
  const char* const* extensions = nullptr;
  std::size_t extension_count = 0;
  char* const* names = nullptr;  // -- FILE... after the extensions
  std::size_t name_count = 0;
  bool names_given = false;  // "--" followed the extensions
  // Standard output is a terminal: the names in plain records show their
  // control bytes as "\ooo" (platform/terminal.h).
  bool terminal = false;
};

enum class Parse { kRun, kHelp, kVersion, kUsageError };

// Fills *options from argv.  On kUsageError, *message says why.
Parse parse_options(int argc, char** argv, Options* options, std::string* message);

// The number of processors this process may run on (at least 1).
int available_cores();

}  // namespace tolve::batch
