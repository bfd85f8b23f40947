#include "tests/scan_reference.h"

namespace tolve::test {
namespace {

bool text_at(const std::uint8_t* at, const char* text) {
  for (; *text != '\0'; ++at, ++text) {
    if (*at != static_cast<std::uint8_t>(*text)) return false;
  }
  return true;
}

// A marker's format as its index in the format table as the program fills
// it.
int index_of(const char* name) {
  static const char* const kNames[] = {"ARC", "ARJ", "HYP", "LZH", "PAK",
                                       "RAR", "SQZ", "ZIP", "ZOO"};
  for (int i = 0; i < 9; ++i) {
    if (text_at(reinterpret_cast<const std::uint8_t*>(kNames[i]), name)) return i;
  }
  return -1;
}

// The marker tests at one examined position whose counter, read as
// unsigned, is `u`.  The five markers start with different bytes, so the
// order of the tests does not matter.
const char* marker_here(const std::uint8_t* at, std::uint32_t u) {
  if ((u <= 3499 || u >= 9501) && text_at(at, "PK\x03\x04") && at[4] != 0 && at[5] < 0x0A)
    return "ZIP";
  if (u <= 1023 && text_at(at, "aRJsfX")) return "ARJ";
  if (u <= 99 && text_at(at, "'s SFX")) return "LZH";
  if (u <= 99 && text_at(at, "RSFX")) return "RAR";
  if (u >= 18001 && text_at(at, "SQZ") && text_at(at + 7, "SFX")) return "SQZ";
  return nullptr;
}

}  // namespace

int reference_scan(plat::File& file, std::uint8_t* block, std::size_t block_size) {
  plat::seek(file, 0, plat::Whence::kStart);
  std::int32_t counter = 0;
  for (;;) {
    long n = plat::read(file, block, block_size);
    if (n < 12) return -1;
    // Positions 0 to n-11: each is tested, then the counter grows by one.
    for (long p = 0; p <= n - 11; ++p) {
      if (const char* name = marker_here(block + p, static_cast<std::uint32_t>(counter)))
        return index_of(name);
      ++counter;
      if (counter == 20001) {
        plat::seek(file, 46000, plat::Whence::kStart);
        counter = 46000;
        break;
      }
      if (counter > 48000) return -1;
    }
    plat::seek(file, -11, plat::Whence::kCurrent);
    counter -= 11;
  }
}

}  // namespace tolve::test
