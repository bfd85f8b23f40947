// A plain model of the self-extractor scan that walks one examined position
// at a time, with the counter kept exactly as the scan's rules describe it.
// The unit tests and the fuzzer compare scan_self_extractor() with it on
// the same open file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace tolve::test {

// Scans the open file `file` from its start in blocks of `block_size`
// bytes read into `block`.  Returns the index of ZIP, ARJ, LZH, RAR or SQZ,
// or -1.  Leaves the file open.
int reference_scan(plat::File& file, std::uint8_t* block, std::size_t block_size);

}  // namespace tolve::test
