#include "tests/scan_reference.h"

#include <cstring>

namespace tolve::test {
namespace {

bool at(const std::uint8_t* b, const char* text) { return std::memcmp(b, text, std::strlen(text)) == 0; }

// The marker tests at one examined position, in table order.
int test_position(const std::uint8_t* b, std::uint32_t counter) {
  if ((counter <= 3499 || counter >= 9501) && at(b, "PK\x03\x04") && b[4] != 0 && b[5] < 10) return 7;
  if (counter <= 1023 && at(b, "aRJsfX")) return 1;
  if (counter <= 99 && at(b, "'s SFX")) return 3;
  if (counter <= 99 && at(b, "RSFX")) return 5;
  if (counter >= 18001 && at(b, "SQZ") && at(b + 7, "SFX")) return 6;
  return -1;
}

}  // namespace

int reference_scan(const std::vector<std::uint8_t>& file, std::size_t block_size) {
  std::vector<std::uint8_t> block(block_size);
  std::uint64_t position = 0;
  std::int32_t counter = 0;
  for (;;) {
    std::size_t n = 0;
    while (n < block_size && position + n < file.size()) {
      block[n] = file[position + n];
      ++n;
    }
    position += n;
    if (n <= 11) return -1;
    bool jumped = false;
    for (std::size_t p = 0; p <= n - 11; ++p) {
      int outcome = test_position(&block[p], static_cast<std::uint32_t>(counter));
      if (outcome != -1) return outcome;
      ++counter;
      if (counter == 20001) {
        position = 46000;
        counter = 46000;
        jumped = true;
        break;
      }
      if (counter > 48000) return -1;
    }
    (void)jumped;
    position -= 11;
    counter -= 11;
  }
}

}  // namespace tolve::test
