// The header rules: which format a file's first bytes announce.
#pragma once

#include <cstdint>
#include <span>

#include "identify/evidence.h"
#include "platform/platform.h"

namespace tolve {

constexpr int kHeaderSize = 16;
// The tail byte lies this many bytes before the end of the file.
constexpr int kTailFromEnd = 2;

// What one read from the start of the file delivered: only these bytes are
// ever examined, so a short file is never matched on bytes it does not hold.
// `file` is open for the tail byte, which one rule reads on demand.  When
// `evidence` is given, the rule that decides records there what it decided
// on; it is left as it was when no rule decides.
struct Header {
  std::span<const std::uint8_t> bytes;
  plat::File* file;
  Evidence* evidence = nullptr;
};

// Applies the header rules in order; returns an outcome code, or
// kUnidentified when no rule identifies the header.
int match_header(const Header& h);

}  // namespace tolve
