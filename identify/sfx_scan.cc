// The self-extractor scan: markers of ZIP, ARJ, LZH, RAR and SQZ
// self-extractors inside an .EXE, each looked for only while the scan
// counter lies inside that marker's window.
//
// The file is read from its start in blocks of the disk buffer's size.
// After each block the file steps back 11 bytes, so the next block starts
// at the previous one's last examined position.  The scan counter is not
// the file offset: it grows by one per examined position and falls by 11 at
// each step back, so it lags the offset by 10 more at each new block.  When
// it reaches 20001 the file jumps to offset 46000 (counter 46000, then the
// usual step back), and once it passes 48000 the scan ends.  At most five
// reads and 22035 examined positions, whatever the file's size.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "identify/formats.h"
#include "identify/identify.h"

namespace tolve {
namespace {

constexpr int kStepBack = 11;               // the block overlap
constexpr long kMinBlock = 12;              // a shorter read ends the scan
constexpr std::int32_t kJumpAfter = 20000;  // counter of the last position before the jump
constexpr std::int64_t kJumpTo = 46000;
constexpr std::int32_t kLastCounter = 48000;  // counter of the last position ever examined

// Counter values, compared as unsigned, in which a marker is looked for.
struct Window {
  std::uint32_t lo, hi;  // inclusive
};
constexpr std::uint32_t kUp = std::numeric_limits<std::uint32_t>::max();
constexpr Window kNoWindow = {1, 0};

bool zip_version_ok(const std::uint8_t* at) { return at[4] != 0 && at[5] < 0x0A; }
bool sqz_sfx_follows(const std::uint8_t* at) { return std::memcmp(at + 7, "SFX", 3) == 0; }

struct Marker {
  std::string_view text;                    // compared byte for byte, case-sensitive
  bool (*further)(const std::uint8_t* at);  // reads at most up to at[9]
  Window windows[2];
  const char* format;
  Rule rule;           // the marker's name as evidence
  std::size_t extent;  // bytes from the marker on that the tests read
};

// The five markers begin with five different bytes, so at most one can match
// at a position; the first position at which one matches decides.
constexpr Marker kMarkers[] = {
    {"PK\x03\x04", zip_version_ok, {{0, 3499}, {9501, kUp}}, "ZIP", Rule::kSfxZip, 6},
    {"aRJsfX", nullptr, {{0, 1023}, kNoWindow}, "ARJ", Rule::kSfxArj, 6},
    {"'s SFX", nullptr, {{0, 99}, kNoWindow}, "LZH", Rule::kSfxLzh, 6},
    {"RSFX", nullptr, {{0, 99}, kNoWindow}, "RAR", Rule::kSfxRar, 4},
    {"SQZ", sqz_sfx_follows, {{18001, kUp}, kNoWindow}, "SQZ", Rule::kSfxSqz, 10},
};

// Every test reads at most bytes p to p+9, and p never exceeds the block's
// size minus 11.
constexpr std::size_t kTestReach = 10;

bool marker_at(const Marker& m, std::span<const std::uint8_t> block, std::size_t p) {
  if (p + kTestReach > block.size()) return false;
  const std::uint8_t* at = block.data() + p;
  // Byte by byte: most candidates fail on their second byte, which costs
  // less this way than a call of memcmp.
  for (std::size_t i = 0; i < m.text.size(); ++i) {
    if (at[i] != static_cast<std::uint8_t>(m.text[i])) return false;
  }
  return m.further == nullptr || m.further(at);
}

// First position in [first, last] at which marker m matches, or -1.  The
// C library's memchr finds the candidates for the marker's first byte.
std::int64_t search(const Marker& m, std::span<const std::uint8_t> block, std::int64_t first,
                    std::int64_t last) {
  const auto lead = static_cast<unsigned char>(m.text[0]);
  const std::uint8_t* base = block.data();
  std::int64_t p = first;
  while (p <= last) {
    const void* hit = std::memchr(base + p, lead, static_cast<std::size_t>(last - p + 1));
    if (hit == nullptr) return -1;
    p = static_cast<const std::uint8_t*>(hit) - base;
    if (marker_at(m, block, static_cast<std::size_t>(p))) return p;
    ++p;
  }
  return -1;
}

// A run of positions over which the counter's unsigned value rises by one
// per position: position p has the value u_first + (p - p_first).  A block
// whose counter starts below zero has two such runs.
struct Run {
  std::int64_t p_first, p_last, u_first;
};

// The first position in [0, last] of the block, counter `counter` at
// position 0, at which a marker matches inside its window.  Returns the
// position and sets *found, or returns -1.  Inlined in both bodies of the
// scan, as the compiler did when there was one.
[[gnu::always_inline]] inline std::int64_t first_marker(std::span<const std::uint8_t> block,
                                                        std::int32_t counter, std::int64_t last,
                                                        const Marker** found) {
  constexpr std::int64_t kWrap = std::int64_t{1} << 32;
  Run runs[2];
  int run_count = 0;
  if (counter < 0) {
    std::int64_t below_zero_last = -std::int64_t{counter} - 1;
    runs[run_count++] = {0, below_zero_last < last ? below_zero_last : last, kWrap + counter};
    if (below_zero_last < last) runs[run_count++] = {below_zero_last + 1, last, 0};
  } else {
    runs[run_count++] = {0, last, counter};
  }

  std::int64_t best = -1;
  for (const Marker& m : kMarkers) {
    for (const Window& w : m.windows) {
      if (w.lo > w.hi) continue;
      for (int r = 0; r < run_count; ++r) {
        const Run& run = runs[r];
        std::int64_t a = run.p_first + (std::int64_t{w.lo} > run.u_first ? w.lo - run.u_first : 0);
        std::int64_t b = run.p_first + (std::int64_t{w.hi} - run.u_first);
        if (b > run.p_last) b = run.p_last;
        if (best >= 0 && b >= best) b = best - 1;  // only an earlier match can win
        if (a > b) continue;
        std::int64_t p = search(m, block, a, b);
        if (p >= 0) {
          best = p;
          *found = &m;
        }
      }
    }
  }
  return best;
}

// The scan itself.  With `examined` given, it only walks the blocks that a
// file of the source's size delivers, records the run of bytes it would
// examine in each (at most kScanBlocks: three full blocks reach the jump,
// and the one after it reaches the end) and looks for no marker.  With kNote a marker found
// is recorded in *evidence with its file offset, which the scan then
// follows block by block; without it, nothing of that is done.
template <bool kNote>
int scan(plat::File& file, std::span<std::uint8_t> disk_buffer, ByteRange* examined,
         std::size_t* examined_count, Evidence* evidence) {
  plat::seek(file, 0, plat::Whence::kStart);
  std::int32_t counter = 0;
  std::int64_t offset = 0;  // kNote: file offset of the block's position 0
  for (;;) {
    const std::uint64_t block_start = file.position;
    long n = plat::read(file, disk_buffer.data(), disk_buffer.size());
    if (n < kMinBlock) return kUnidentified;  // end of file, short file, failed read
    std::span<const std::uint8_t> block(disk_buffer.data(), static_cast<std::size_t>(n));

    // Examined positions are 0 to n-11, cut short at the jump or the end.
    std::int64_t last = n - kStepBack;
    enum { kNextBlock, kJump, kEnd } after = kNextBlock;
    if (counter <= kJumpAfter && counter + last >= kJumpAfter) {
      last = kJumpAfter - counter;
      after = kJump;
    } else if (counter + last >= kLastCounter) {
      last = kLastCounter - counter;
      after = kEnd;
    }

    if (examined != nullptr) {
      if (*examined_count < kScanBlocks) {
        examined[(*examined_count)++] = {block_start,
                                         static_cast<std::uint64_t>(last) + kTestReach};
      }
    } else {
      const Marker* marker = nullptr;
      if (std::int64_t p = first_marker(block, counter, last, &marker); p >= 0) {
        if constexpr (kNote) {
          evidence->rule = marker->rule;
          evidence->offset = offset + p;
          evidence->length = static_cast<std::uint8_t>(marker->extent);
          std::memcpy(evidence->bytes, block.data() + p, marker->extent);
        }
        return find_format(marker->format);
      }
    }

    switch (after) {
      case kEnd: return kUnidentified;
      case kJump:
        plat::seek(file, kJumpTo, plat::Whence::kStart);
        counter = static_cast<std::int32_t>(kJumpTo);
        if constexpr (kNote) offset = kJumpTo;
        break;
      case kNextBlock:
        counter += static_cast<std::int32_t>(n - 10);
        if constexpr (kNote) offset += n;
        break;
    }
    plat::seek(file, -kStepBack, plat::Whence::kCurrent);
    counter -= kStepBack;
    if constexpr (kNote) offset -= kStepBack;
  }
}

// A source of any size whose reads deliver what a file of that size
// delivers, without writing a byte: the scan's walk needs the counts only.
long count_only(void*, std::uint64_t, void*, std::size_t count) { return static_cast<long>(count); }

}  // namespace

int scan_self_extractor(plat::File& file, std::span<std::uint8_t> disk_buffer, Evidence* evidence) {
  return evidence != nullptr ? scan<true>(file, disk_buffer, nullptr, nullptr, evidence)
                             : scan<false>(file, disk_buffer, nullptr, nullptr, nullptr);
}

std::size_t scan_ranges(std::uint64_t size, ByteRange (&out)[kScanBlocks]) {
  plat::File walk = plat::from_reader(count_only, nullptr, size);
  std::uint8_t unused[kScanBlockSize];
  std::size_t count = 0;
  scan<false>(walk, unused, out, &count, nullptr);
  return count;
}

}  // namespace tolve
