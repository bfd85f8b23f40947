// A plain model of the whole decision, written from the rules the program
// follows and sharing none of its code: the header rules byte by byte with
// the tail byte, the extension step, the naming of an outcome, the first
// matching entry and the exit code.  The unit tests and the fuzzer compare
// the program with it.  The self-extractor scan itself is modelled by
// tests/scan_reference.cc, which this model calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tolve::test {

// The format table as the rules give it, written here and not taken from
// the program: nine archive formats in index order (an archive's outcome
// is its index), each a three-letter name and a content-only flag (0
// clear, anything else set), and the count that every walk over the table
// stops at.  The tests vary it and hand the program the same table.
struct ReferenceTable {
  int count;
  char names[9][4];
  unsigned char content_only[9];
};

inline constexpr ReferenceTable kReferenceTable = {
    9,
    {"ARC", "ARJ", "HYP", "LZH", "PAK", "RAR", "SQZ", "ZIP", "ZOO"},
    {1, 1, 1, 1, 1, 1, 1, 1, 1},
};

// The outcome of the header rules on the bytes that the header read
// delivered (`header`, at most 16; a short file holds fewer).  `tail` is
// the byte 2 before the end of the file, or -1 when there is none (a file
// of fewer than 2 bytes, or a failed read).  *tail_read tells whether the
// rules asked for the tail byte at all.
int reference_header(std::span<const std::uint8_t> header, int tail, bool* tail_read);

// identify_file() over the linked file layer: open, one read of 16 bytes,
// the header rules, the tail byte when asked for, the extension step (the
// scan model for an .EXE, otherwise the fallback over `table`), one close.
// Archive outcomes from content are indexes in the table as the program
// fills it (kReferenceTable's names); `table` is what the fallback walks.
int reference_identify(const char* path, const ReferenceTable& table);

// The driver's extension token of the upper-cased file name: the second
// non-empty piece between dots of the name's last component (after its last
// "/"), whole; `present` false when there is none.
struct ReferenceToken {
  bool present;
  std::string text;
};
ReferenceToken reference_extension_token(const char* file_name);

// The name an outcome is reported and matched by, or nullptr.
const char* reference_outcome_name(int outcome, const ReferenceTable& table);

// The list position of the first entry that matches, or 0.  The file name
// and the entries are taken as typed and upper-cased here, as the driver
// does before it compares them.
int reference_first_match(int outcome, const char* file_name, const char* const* entries, int count,
                          const ReferenceTable& table);

// The exit code for a first-match position: 98 for none, 121 past 255.
int reference_exit_code(int position);

}  // namespace tolve::test
