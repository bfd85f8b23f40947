// One name's answer and its record: identification through the library's
// C interface, the record in plain, NUL-ended or JSON form, and the counts
// of --summary.
#pragma once

#include <cstddef>
#include <string>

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

// The short reason of a 115 or 120 ("no such file", "locked", ...).
const char* failure_reason(const tolve_result& result);

// Appends the item's record to `out`.
void append_record(std::string& out, const Chunk& chunk, const Item& item, const Options& options);

// Counts per format and per failure, for --summary.
class Summary {
 public:
  void add(const Item& item);
  // The table, as text for standard error.
  std::string text() const;
  std::size_t failures() const { return failures_; }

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
};

}  // namespace tolve::batch
