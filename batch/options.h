// The command line of tolve-batch.
#pragma once

#include <cstddef>

namespace tolve::batch {

struct Options {
  bool null_separated = false;       // -0: names and records end in NUL
  bool json = false;                 // --json: JSON Lines records
  bool summary = false;              // --summary: counts on standard error at the end
  bool mismatch = false;             // --mismatch: only names the content disagrees with
  bool only_content = false;         // --only-content: no code from a name match
  int jobs = 0;                      // -j N; 0 until chosen
  int most_jobs = 0;                 // without -j: the threads the run may grow to
  const char* files_from = nullptr;  // --files-from FILE ("-": standard input)
  const char* const* extensions = nullptr;
  std::size_t extension_count = 0;
  char* const* names = nullptr;  // -- FILE... after the extensions
  std::size_t name_count = 0;
  bool names_given = false;  // "--" followed the extensions
  // The first extension that holds "." or "/", as a file name does: no
  // format's name and no file's extension token holds either.
  const char* file_like_extension = nullptr;
  // Standard output is a terminal: the names in plain records show their
  // control bytes as visible escapes (platform/terminal.h).
  bool terminal = false;
};

// The records need the explained answer, not only the result.
inline bool explains(const Options& o) { return o.json || o.mismatch; }

enum class Parse { kRun, kHelp, kVersion, kUsageError };

// Why a command line was refused.
struct Message {
  char text[160];
};

// Fills *options from argv.  Options may stand anywhere before the "--"
// that brings the names; the first "--" before any extension ends them
// instead, so that an extension may begin with "-".  The extensions are
// gathered at the front of argv (its order is changed).  On kUsageError,
// *message says why.
Parse parse_options(int argc, char** argv, Options* options, Message* message);

// The number of processors this process may keep busy (at least 1): its
// affinity mask, within its cgroup's CPU quota.
int available_cores();

}  // namespace tolve::batch
