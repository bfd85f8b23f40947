// The decision model's table (tests/decision_reference.h) handed to the
// program as its own FormatTable, field by field, so that a test gives the
// program and the model the same table.
#pragma once

#include "identify/formats.h"
#include "tests/decision_reference.h"

namespace tolve::test {

inline FormatTable program_table(const ReferenceTable& t) {
  static_assert(kMaxFormats == 9);
  FormatTable p = {};
  p.count = t.count;
  for (int i = 0; i < 9; ++i) {
    for (int k = 0; k < 4; ++k) p.names[i][k] = t.names[i][k];
    p.content_only[i] = t.content_only[i];
  }
  return p;
}

}  // namespace tolve::test
