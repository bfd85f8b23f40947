// How an outcome is named and matched against an extension list: the
// decision the tolve program reports and exits with.
#pragma once

#include <cstddef>

#include "identify/formats.h"

namespace tolve {

// The first three bytes (fewer at its end) of the file name's extension
// token, upper-cased: the name's last component (last_component()) is cut
// at every "." and empty pieces are dropped; the token is the second
// piece.  ".\TEST.DAT" gives DAT, "ARCHIVE.TAR.GZ" TAR, "V1.2/README.TXT"
// TXT, "V1.2/README" none, "C:\V1.2\README" "2\R" ("\" is no separator).
// Since every comparison looks at three bytes at most, these stand for the
// whole token.
struct Token {
  bool present;
  char text[4];
};
Token extension_token(const char* file_name);

// The name an identified outcome is reported and matched by: the format's
// name for an archive, the image name for an image; nullptr otherwise.
const char* outcome_name(int outcome, const FormatTable& table = kFormatTable);

// List position (from 1) of the first entry that matches the outcome, or 0
// when none does.  Entries are compared upper-cased (a to z only), as the
// program echoes them; they are not changed.  For an unidentified file an
// entry matches the extension token, unless the token names a format that
// is accepted from content only.
std::size_t first_match(int outcome, const char* file_name, const char* const* entries,
                        std::size_t count, const FormatTable& table = kFormatTable);

// The program's exit codes besides the list positions.
enum ExitCode : int {
  kNoMatch = 98,
  kUsage = 99,
  kNoMemory = 110,
  kBadName = 115,
  kCannotOpen = 120,
  kPositionTooLarge = 121,
};

// The exit status carries 8 bits.
constexpr int kLargestExitPosition = 255;

// The exit code for a first_match() result.
constexpr int exit_code_of_position(std::size_t position) {
  return position == 0                     ? kNoMatch
         : position > kLargestExitPosition ? kPositionTooLarge
                                           : static_cast<int>(position);
}

}  // namespace tolve
