// How the driver matches an outcome against the extension list.
#pragma once

#include "identify/formats.h"

namespace tolve {

// The first three bytes (fewer at its end) of the file name's extension
// token, upper-cased: the name is cut at every "." and empty pieces are
// dropped; the token is the second piece.  ".\TEST.DAT" gives DAT,
// "ARCHIVE.TAR.GZ" TAR, "C:\V1.2\README" "2\R".  Since every comparison looks
// at three bytes at most, these stand for the whole token.
struct Token {
  bool present;
  char text[4];
};
Token extension_token(const char* file_name);

// The name an identified outcome is reported and matched by: the format's
// name for an archive, the image name for an image; nullptr otherwise.
const char* outcome_name(int outcome, const FormatTable& table = kFormatTable);

// List position (from 1) of the first entry that matches the outcome, or 0
// when none does.  Entries are already upper-cased.  For an unidentified
// file an entry matches the extension token, unless the token names a
// format that is accepted from content only.
int first_match(int outcome, const char* file_name, char* const* entries, int count,
                const FormatTable& table = kFormatTable);

}  // namespace tolve
