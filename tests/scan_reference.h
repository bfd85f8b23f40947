// A plain, position-by-position model of the self-extractor scan, written
// straight from its rules, to check the real scan against.
#pragma once

#include <cstdint>
#include <vector>

namespace tolve::test {

// The outcome the scan must give for a file holding `file`, read in blocks
// of `block_size` bytes.
int reference_scan(const std::vector<std::uint8_t>& file, std::size_t block_size = 8192);

}  // namespace tolve::test
