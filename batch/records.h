// One name's answer and its record: identification through the library's
// C interface, the record in plain, NUL-ended or JSON form, and the counts
// of --summary.
#pragma once

#include <cstddef>

#include "batch/bytes.h"
#include "batch/names.h"
#include "batch/options.h"

namespace tolve::batch {

// tolve_result.error of a name that holds a NUL byte: no file can have it.
constexpr int kNameHoldsNul = -1;

// Works out, once before the run, the codes that do not depend on the
// file's name.
void prepare_matching(const Options& options);

// Identifies the item's name and sets its result and code.  `buffer` is
// the caller's scan buffer of TOLVE_SCAN_BUFFER_SIZE bytes.
void identify_item(const Chunk& chunk, Item& item, const Options& options, unsigned char* buffer);

// True when a name's code came from its extension alone: the content is
// unknown and yet an entry matched.
bool matched_by_name(const Item& item);

// True when the name's extension disagrees with the content (or is missing
// for an identified content), or the name matched by itself: what
// --mismatch lists.  Needs the explanation (explains(options)).
bool mismatched(const Item& item);

// The short reason of a 115 or 120 ("no such file", "locked", ...).
const char* failure_reason(const tolve_result& result);

// Appends the item's record to `out`.  In a plain record (neither -0 nor
// --json) a name that holds a newline, a tab or a backslash is written
// escaped: a backslash first, then the name with each backslash doubled
// and each newline and tab written as \n and \t.  A name written as it
// is never begins with a backslash, so the first byte tells the two apart.
void append_record(Bytes& out, const Chunk& chunk, const Item& item, const Options& options);

// Counts per format and per failure, for --summary.
class Summary {
 public:
  void add(const Item& item);
  // Writes the table, as text for standard error, into out[0..size) and
  // returns its length (cut at size).
  std::size_t text(char* out, std::size_t size) const;
  static constexpr std::size_t kTextSize = 8192;  // room for the whole table
  std::size_t failures() const { return failures_; }
  // The threads that identified the names: the workers the run started,
  // or 1 when the main thread did all the work.
  void set_threads(unsigned threads) { threads_ = threads > 0 ? threads : 1; }

 private:
  struct Count {
    int code;
    const char* label;  // a static text: a format name or a failure's reason
    std::size_t n;
  };
  static constexpr std::size_t kRows = 48;
  void count(int code, const char* label);

  Count rows_[kRows] = {};
  std::size_t used_ = 0;
  std::size_t names_ = 0;
  std::size_t failures_ = 0;
  std::size_t other_ = 0;  // rows beyond the table's room
  unsigned threads_ = 1;
};

}  // namespace tolve::batch
