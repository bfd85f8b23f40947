#include "identify/header_rules.h"

#include <cstring>
#include <string_view>

#include "identify/formats.h"

namespace tolve {
namespace {

// Byte at offset i, when the file delivered it.
bool byte_at(const Header& h, std::size_t i, std::uint8_t* out) {
  if (i >= h.bytes.size()) return false;
  *out = h.bytes[i];
  return true;
}

// A further condition that names a byte the file does not hold never holds.
bool byte_is(const Header& h, std::size_t i, std::uint8_t value) {
  std::uint8_t b;
  return byte_at(h, i, &b) && b == value;
}

// Byte by byte: most headers fail a signature on its first byte, which
// costs less this way than a call of memcmp.
bool bytes_are(const Header& h, std::size_t offset, std::string_view text) {
  if (offset + text.size() > h.bytes.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (h.bytes[offset + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

// The second-to-last byte of the file.  A file of fewer than 2 bytes has
// none: the seek fails, and nothing is read.
bool tail_byte_is_fe(const Header& h) {
  std::uint8_t tail = 0;
  if (!plat::seek(*h.file, -kTailFromEnd, plat::Whence::kEnd)) return false;
  return plat::read(*h.file, &tail, 1) == 1 && tail == 0xFE;
}

// Records, when asked, that `rule` decided on the `length` header bytes
// from `offset` on (all of them delivered: the rule has read them).
void note(const Header& h, Rule rule, std::size_t offset, std::size_t length) {
  Evidence* e = h.evidence;
  e->rule = rule;
  e->offset = static_cast<std::int64_t>(offset);
  e->length = static_cast<std::uint8_t>(length);
  for (std::size_t i = 0; i < length; ++i) e->bytes[i] = h.bytes[offset + i];
}

// Offsets 2 to 14 hold a name of 1 to 12 bytes from 0x21 to 0xFF, ended by
// a NUL at offset 14 at the latest.  Returns the offset of that NUL, or 0
// when the rule fails.
std::size_t arc_name_end(const Header& h) {
  std::uint8_t b;
  if (!byte_at(h, 2, &b) || b < 0x21) return 0;  // a NUL here is an empty name
  for (std::size_t k = 3; k <= 14; ++k) {
    if (!byte_at(h, k, &b)) return 0;
    if (b == 0) return k;
    if (b < 0x21) return 0;
  }
  return 0;
}

// What a rule decides once its signature holds.
constexpr int kNothing = kUnidentified;

// The archive outcomes: each format's index in the program's table.
constexpr int kZip = find_format("ZIP");
constexpr int kArj = find_format("ARJ");
constexpr int kLzh = find_format("LZH");
constexpr int kRar = find_format("RAR");
constexpr int kPak = find_format("PAK");
constexpr int kArc = find_format("ARC");
constexpr int kHyp = find_format("HYP");
constexpr int kZoo = find_format("ZOO");
constexpr int kSqz = find_format("SQZ");

int zip_version_ok(const Header& h) {
  // Version needed to extract, low byte first: low byte non-zero, high
  // byte below 10.
  std::uint8_t lo, hi;
  if (byte_at(h, 4, &lo) && byte_at(h, 5, &hi) && lo != 0 && hi < 0x0A) return kZip;
  return kNothing;
}

// 0x1A opens the headers of ARC, PAK and HYP.  Byte 1 is ARC's method byte.
// These rules record their own evidence: which of them decided, and on
// which bytes.
int arc_family(const Header& h) {
  std::uint8_t method;
  if (byte_at(h, 1, &method) && method >= 0x02 && method <= 0x0B) {
    if (tail_byte_is_fe(h)) {
      if (h.evidence != nullptr) {
        note(h, Rule::kPakTail, 0, 2);
        std::uint64_t size;
        if (plat::size(*h.file, &size)) {
          h.evidence->tail_offset = static_cast<std::int64_t>(size - kTailFromEnd);
        }
      }
      return kPak;
    }
    if (method > 0x09) return kNothing;  // methods 0A and 0B are PAK only
    std::size_t name_end = arc_name_end(h);
    if (name_end == 0) return kNothing;
    if (h.evidence != nullptr) note(h, Rule::kArcName, 0, name_end + 1);
    return kArc;
  }
  if (bytes_are(h, 1, "HP") || bytes_are(h, 1, "ST")) {
    if (h.evidence != nullptr) note(h, Rule::kHypHeader, 0, 3);
    return kHyp;
  }
  return kNothing;
}

int gif_version(const Header& h) {
  if (bytes_are(h, 4, "7a")) return kGif87a;
  if (bytes_are(h, 4, "9a")) return kGif89a;
  return kNothing;
}

int bmp_size_ok(const Header& h) {
  // Bytes 2 to 5 are the file size, low byte first.
  return byte_is(h, 5, 0x00) ? kBmp : kNothing;
}

int arj(const Header&) { return kArj; }
int lzh(const Header&) { return kLzh; }
int rar(const Header&) { return kRar; }
int zoo(const Header&) { return kZoo; }
int sqz(const Header&) { return kSqz; }
int jpg(const Header&) { return kJpg; }

// When a rule's signature holds but its decision gives nothing, the search
// either goes on with the next rule or ends there.
enum class OnNothing { kGoOn, kStop };

struct HeaderRule {
  std::size_t offset;
  std::string_view signature;
  int (*decide)(const Header&);
  OnNothing on_nothing;
  // The evidence of a decision: the rule's name, and how many bytes from
  // `offset` on it read (the signature and the further condition's bytes).
  // kNone: the decision records its own.
  Rule rule;
  std::size_t extent;
};

using namespace std::string_view_literals;

// Tried in this order; the first rule that decides a format wins.  The
// order matters: ARJ's 60 EA comes before LZH's "-lh" at offset 2, and
// "-lh" before the 1A and BM rules.
constexpr HeaderRule kHeaderRules[] = {
    {0, "PK\x03\x04"sv, zip_version_ok, OnNothing::kGoOn, Rule::kZipHeader, 6},
    {0, "\x60\xEA"sv, arj, OnNothing::kStop, Rule::kArjHeader, 2},
    {2, "-lh"sv, lzh, OnNothing::kStop, Rule::kLzhHeader, 3},
    {0, "Rar!\x1A\x07"sv, rar, OnNothing::kStop, Rule::kRarHeader, 6},
    {0, "\x1A"sv, arc_family, OnNothing::kStop, Rule::kNone, 0},
    {0, "ZOO 2."sv, zoo, OnNothing::kStop, Rule::kZooHeader, 6},
    {0, "HLSQZ"sv, sqz, OnNothing::kStop, Rule::kSqzHeader, 5},
    {0, "GIF8"sv, gif_version, OnNothing::kStop, Rule::kGifHeader, 6},
    {0, "\xFF\xD8\xFF"sv, jpg, OnNothing::kStop, Rule::kJpgHeader, 3},
    {0, "BM"sv, bmp_size_ok, OnNothing::kStop, Rule::kBmpHeader, 6},
};

// With kNote the deciding rule records its evidence; without it, as most
// callers ask, nothing of that is done.
template <bool kNote>
int match(const Header& h) {
  for (const HeaderRule& rule : kHeaderRules) {
    if (!bytes_are(h, rule.offset, rule.signature)) continue;
    int outcome = rule.decide(h);
    if constexpr (kNote) {
      if (outcome != kNothing && rule.rule != Rule::kNone) {
        note(h, rule.rule, rule.offset, rule.extent);
      }
    }
    if (outcome != kNothing || rule.on_nothing == OnNothing::kStop) return outcome;
  }
  return kUnidentified;
}

}  // namespace

int match_header(const Header& h) {
  return h.evidence != nullptr ? match<true>(h) : match<false>(h);
}

}  // namespace tolve
