// One header for every header rule, with the number of leading bytes its
// rule looks at: a file that holds fewer of them must identify nothing,
// also right after the whole header was identified, since none of the
// earlier file's bytes may stand in for the bytes a later file lacks.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tolve/tolve.h"

namespace tolve::test {

struct EarlierHeader {
  const char* what;
  std::string content;  // the whole file
  int outcome;
  std::size_t needed;  // header bytes the rule looks at
};

// `head` followed by NULs up to 32 bytes, the second-to-last byte `tail`.
inline std::string header_file(const std::string& head, char tail = 'x') {
  std::string s = head;
  s.resize(32, '\0');
  s[30] = tail;
  return s;
}

inline std::vector<EarlierHeader> earlier_headers() {
  using std::string;
  return {
      {"zip", header_file(string("PK\x03\x04\x14\x00", 6)), TOLVE_OUTCOME_ZIP, 6},
      {"arj", header_file("\x60\xEA"), TOLVE_OUTCOME_ARJ, 2},
      {"lzh", header_file(string("\x24\x00-lh5-", 7)), TOLVE_OUTCOME_LZH, 5},
      {"rar", header_file("Rar!\x1A\x07"), TOLVE_OUTCOME_RAR, 6},
      // ARC: method 08, the name's NUL at offset 10; PAK: method 0A and FE
      // as the second-to-last byte, which no shorter file has there.
      {"arc",
       header_file(string("\x1A\x08"
                          "FILE.TXT\0",
                          11)),
       TOLVE_OUTCOME_ARC, 11},
      {"pak",
       header_file(string("\x1A\x0A"
                          "FILE.TXT\0",
                          11),
                   '\xFE'),
       TOLVE_OUTCOME_PAK, 2},
      {"hyp", header_file("\x1AHP%"), TOLVE_OUTCOME_HYP, 3},
      {"zoo", header_file("ZOO 2.10 Archive.\x1A"), TOLVE_OUTCOME_ZOO, 6},
      {"sqz", header_file("HLSQZ1"), TOLVE_OUTCOME_SQZ, 5},
      {"gif87a", header_file("GIF87a"), TOLVE_OUTCOME_GIF87A, 6},
      {"gif89a", header_file("GIF89a"), TOLVE_OUTCOME_GIF89A, 6},
      {"jpg", header_file("\xFF\xD8\xFF\xE0"), TOLVE_OUTCOME_JPG, 3},
      {"bmp", header_file(string("BM\x36\x00\x01\x00", 6)), TOLVE_OUTCOME_BMP, 6},
  };
}

}  // namespace tolve::test
